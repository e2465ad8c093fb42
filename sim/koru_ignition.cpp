// One ignition cycle of the simulated car, run inside a unit by koru_sim:
// the update service's process entry runs on this thread against fake
// head-unit services; once the service is awake the stick already in
// "/fs/usb0" is mounted through the unit's mount stand-in. The ignition ends
// when the service asks for a reboot, when the screen shows an update error,
// or when the service has gone quiet (see below). Every HMI message is one
// "screen:" line on stdout; the service's log goes to stderr.
//
// Exit status (read by koru_sim):
//   0  the service went quiet; nothing new was activated in this ignition
//   1  the update was refused or failed (the reason is the last stdout line)
//   2  usage
//   4  the service went quiet and reported the new software active
//   5  the service asked for a reboot
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_peer.h"
#include "koru_car.h"
#include "koru_ignition_net.h"
#include "koru_ignition_prov.h"
#include "koru/koru_ids.h"
#include "manager/koru_hmi_handlers.h"
#include "platform/koru_env.h"
#include "qnx/qnx_stubs.h"
#include "service/koru_lifecycle.h"
#include "service/koru_power.h"
#include "unit/sim_unit.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using testing_support::FakePeer;
using testing_support::Received;

namespace {

// HMI messages the screen shows.
constexpr uint32_t kHmiInstallCompleted = 0xB4;
constexpr uint32_t kHmiInstallProgress = 0xB6;
constexpr uint32_t kHmiErrorCode = 0xB9;
constexpr uint32_t kHmiUpdateError = 0xBA;
constexpr uint32_t kHmiActivated = 0xD0;
constexpr uint32_t kHmiProvDownloadError = 0xF4;
constexpr uint32_t kHmiProvProgress = 0xF5;
constexpr const char* kVhmNotification = "PwrMgr/Power/VMCUTargetMode";
constexpr const char* kStickMount = "/fs/usb0";

// What the ignition has seen so far.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  bool reboot = false;
  bool failed = false;
  bool activated = false;
  bool stickReported = false;    // the insert watcher told the manager
  bool alreadyProcessed = false;  // the install thread found the stick done
  bool noUpdate = false;          // the cloud offered nothing to install
  std::string errorText;
  uint64_t watcherTurns = 0;
};
Outcome g_outcome;

void Screen(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Screen(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  printf("%s\n", text);
  fflush(stdout);
}

bool OnInsertWatcher() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return strcmp(name, KORU_USB_INSERT_THREAD) == 0;
}

// The car's clock: the watchers' short turns take their real time, the long
// waits (the reboot pop-up's 10 s, the waits for a stick) pass twenty times
// faster, so that a demo update takes seconds. The insert watcher's turns
// are counted: two whole turns with every queue idle mean the service is
// quiet.
void CarPause(uint32_t ms) {
  if (OnInsertWatcher()) {
    std::lock_guard<std::mutex> lock(g_outcome.mutex);
    ++g_outcome.watcherTurns;
    g_outcome.changed.notify_all();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms <= 100 ? ms : ms / 20));
}

// Short explanations of the error texts the screen shows.
const char* Explain(const std::string& code) {
  static const struct {
    const char* code;
    const char* text;
  } kTexts[] = {
      {"LST_ERR03", "the directive file has no section for this unit"},
      {"LST_ERR04", "the directive file has no section"},
      {"LST_ERR05", "a package named by the directive file is not on the stick"},
      {"LST_ERR06", "the directive file holds a forbidden character"},
      {"LST_ERR07", "a section of the directive file names no package"},
      {"VER_ERR01", "a package holds no signed version file"},
      {"VER_ERR02", "a version file names no part number"},
      {"VER_ERR03", "a version file cannot be read"},
      {"VER_ERR04", "a version file names no file"},
      {"VER_ERR05", "a package is for another vehicle (VIN)"},
      {"VER_ERR06", "a package is for another unit (ESN)"},
      {"VER_ERR07", "a package is outside its validity dates"},
      {"MEM_ERR01", "not enough space to copy the packages"},
      {"MEM_ERR03", "not enough space to unpack a package"},
      {"SIGN_ERR01", "a package's version file is not signed by a trusted CA"},
      {"SIGN_ERR02", "a file of a package does not match its signed hash"},
      {"SIGN_ERR03", "the unit holds no CA bundle"},
      {"PKG_ERR02", "a package was not found"},
      {"PKG_ERR03", "a package cannot be unpacked"},
      {"PKG_ERR04", "a package is revoked"},
      {"INSTL_ERR01", "a package could not be installed"},
      {"INSTL_ERR02", "a package script failed"},
      {"BGMAP_ERR01", "the background map update failed"},
  };
  for (const auto& t : kTexts) {
    if (code == t.code) return t.text;
  }
  return "";
}

std::string PayloadText(const Received& r) {
  const char* p = reinterpret_cast<const char*>(r.data.data());
  return std::string(p, strnlen(p, r.data.size()));
}

void ShowHmi(FakePeer&, const Received& r) {
  switch (r.cmd) {
    case kHmiInstallProgress:
      if (r.data.size() >= 2) {
        Screen("screen: update progress: package %u of %u", r.data[0], r.data[1]);
      } else {
        Screen("screen: update progress");
      }
      return;
    case kHmiInstallCompleted:
      Screen("screen: installation completed%s",
             r.As<uint32_t>() == 1 ? " (background map update)" : "");
      return;
    case KORU_MSG_REBOOTING:
      Screen("screen: pop-up: the unit restarts to finish the update");
      return;
    case kHmiErrorCode: {
      std::string code = PayloadText(r);
      Screen("screen: error %s", code.c_str());
      std::lock_guard<std::mutex> lock(g_outcome.mutex);
      g_outcome.errorText = code;
      return;
    }
    case kHmiUpdateError: {
      Screen("screen: the update failed");
      std::lock_guard<std::mutex> lock(g_outcome.mutex);
      g_outcome.failed = true;
      g_outcome.changed.notify_all();
      return;
    }
    case kHmiActivated:
      if (r.As<uint8_t>() == 1) {
        Screen("screen: the new software is active");
      } else {
        Screen("screen: update notice closed");
      }
      return;
    case KORU_MSG_CU_PROGRESS:
      Screen("screen: consumer update progress %u%%", r.As<uint8_t>());
      return;
    case kHmiProvProgress:
      // {reserved, package being downloaded from 1, packages}
      if (r.data.size() >= 3) {
        Screen("screen: provisioning download: package %u of %u", r.data[1], r.data[2]);
      } else {
        Screen("screen: provisioning download");
      }
      return;
    case kHmiProvDownloadError:
      Screen("screen: provisioning download failed");
      return;
    default:
      Screen("screen: message 0x%X (%zu bytes)", r.cmd, r.data.size());
  }
}

// True when every queue the update runs on is empty and not handling a
// message.
bool ServiceIdle() {
  for (const char* q : {KORU_APP_NAME, KORU_MGR_THREAD, KORU_INSTALL_THREAD}) {
    if (wexhost::QueueExists(q) && !wexhost::WaitIdle(q, 1)) return false;
  }
  return true;
}

// Without a stick the insert watcher waits in its read and counts no turns:
// on a network road the service is quiet once every queue of the update,
// the road's own included, has stayed idle across a whole second of the
// car's checks. The road's update ends in the ignition of the user's request
// with the reboot request, the update error or the cloud's "nothing new";
// in a later one once it is quiet. A road idle for half a minute without
// its end has stopped.
bool RoadIdle() {
  if (!ServiceIdle()) return false;
  for (const char* q : simcar::NetworkRoad::Queues()) {
    if (wexhost::QueueExists(q) && !wexhost::WaitIdle(q, 1)) return false;
  }
  for (const char* q : simcar::ProvisioningRoad::Queues()) {
    if (wexhost::QueueExists(q) && !wexhost::WaitIdle(q, 1)) return false;
  }
  return true;
}

bool WaitRoadQuiet(bool userRequest) {
  constexpr int kCheckMs = 50, kQuietChecks = 20, kStalledChecks = 600;
  for (int idle = 0;;) {
    bool ended;
    {
      std::lock_guard<std::mutex> lock(g_outcome.mutex);
      if (g_outcome.reboot || g_outcome.failed) return true;
      ended = !userRequest || g_outcome.noUpdate;
    }
    idle = RoadIdle() ? idle + 1 : 0;
    if (ended && idle >= kQuietChecks) return true;
    if (!ended && idle >= kStalledChecks) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kCheckMs));
  }
}

// What became of the stick the car mounted.
enum class StickVerdict { kReported, kNotTaken, kProvisioned };

// The insert watcher's log line when it passes over a stick's VIN directive
// file because the unit is provisioned.
constexpr const char* kProvisionedRefusal = "module is  already provisioned";

// Waits until the watcher reported the stick (or the service asked for a
// reboot or failed), or passed over it on a provisioned unit. A stick the
// watcher does not report leaves it blocked in its read, so no turn would
// ever come: this wait is bounded.
StickVerdict WaitStickVerdict() {
  constexpr int kCheckMs = 50, kLimitMs = 20000;
  std::unique_lock<std::mutex> lock(g_outcome.mutex);
  for (int waited = 0; waited < kLimitMs; waited += kCheckMs) {
    if (g_outcome.changed.wait_for(lock, std::chrono::milliseconds(kCheckMs), [&] {
          return g_outcome.stickReported || g_outcome.reboot || g_outcome.failed;
        })) {
      return StickVerdict::kReported;
    }
    lock.unlock();
    const bool provisioned = qflog::Contains(kProvisionedRefusal);
    lock.lock();
    if (provisioned) return StickVerdict::kProvisioned;
  }
  return StickVerdict::kNotTaken;
}

// Waits for `turns` more whole turns of the insert watcher, or until a
// reboot was asked for (false then). A failure still lets the service
// finish what it does about it (VHM off, the error shown).
bool WaitWatcherTurns(uint64_t turns) {
  std::unique_lock<std::mutex> lock(g_outcome.mutex);
  const uint64_t until = g_outcome.watcherTurns + turns;
  g_outcome.changed.wait(lock, [&] { return g_outcome.watcherTurns >= until || g_outcome.reboot; });
  return !g_outcome.reboot;
}

}  // namespace

int main(int argc, char** argv) {
  bool stick = true;
  std::unique_ptr<simcar::NetworkRoad> road;
  simcar::RoadOptions roadOptions;
  bool onRoad = false;
  std::unique_ptr<simcar::ProvisioningRoad> provisioning;
  simcar::ProvisioningOptions provisioningOptions;
  bool onProvisioning = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--no-stick") == 0) {
      stick = false;
    } else if ((strcmp(argv[i], "--cloud") == 0 || strcmp(argv[i], "--phone") == 0) && i + 1 < argc && !onRoad) {
      roadOptions.road = strcmp(argv[i], "--cloud") == 0 ? simcar::Road::kCloud : simcar::Road::kPhone;
      roadOptions.packages = argv[++i];
      onRoad = true;
      stick = false;
    } else if (strcmp(argv[i], "--user-request") == 0) {
      roadOptions.userRequest = true;
    } else if (strcmp(argv[i], "--provision-wifi") == 0 && i + 1 < argc && !onRoad && !onProvisioning) {
      provisioningOptions.packages = argv[++i];
      onProvisioning = true;
      stick = false;
    } else if (strcmp(argv[i], "--tester-request") == 0) {
      provisioningOptions.testerRequest = true;
    } else {
      fprintf(stderr,
              "usage: koru_ignition [--no-stick | --cloud DIR | --phone DIR | --provision-wifi DIR]"
              " [--user-request] [--tester-request]"
              "   (inside a unit; koru_sim runs it)\n");
      return 2;
    }
  }
  if (!unit::Inside()) {
    fprintf(stderr, "koru_ignition: run me inside a simulated unit (koru_sim does)\n");
    return 2;
  }
  // The whole log of the service goes to stderr, which koru_sim keeps.
  KORU_SetLogZonesHook(qflog::EnableAllZones);
  qflog::EnableAllZones();
  qflog::SetEcho(true);

  KORU_Env env{};
  env.pauseMs = &CarPause;
  KORU_SetEnv(env);

  // What the service's threads tell each other: the stick's report and the
  // install thread's verdict on it.
  wexhost::SetSendObserver([](const std::string& queue, const std::string& source, uint32_t cmd,
                              const std::vector<uint8_t>& data) {
    fprintf(stderr, "message: %s > %s 0x%X (%zu bytes)\n", source.c_str(), queue.c_str(), cmd, data.size());
    std::lock_guard<std::mutex> lock(g_outcome.mutex);
    // Seen as it is sent (the start-up sends it before the wake-up), not
    // when the screen's thread gets to it: the acknowledgement must not
    // depend on which comes first.
    if (queue == KORU_HMI_NAME && cmd == kHmiActivated && !data.empty() && data[0] == 1) g_outcome.activated = true;
    if (queue != KORU_MGR_THREAD) return;
    if (cmd == EKORU_Manager_MediumConnected && source == KORU_USB_INSERT_THREAD) g_outcome.stickReported = true;
    if (cmd == EKORU_Manager_LSTAlreadyProcessed) g_outcome.alreadyProcessed = true;
    if (cmd == EKORU_Manager_NoSWUpdateAvailable) g_outcome.noUpdate = true;
    g_outcome.changed.notify_all();
  });

  // The power manager reports the unit awake, outside transport mode,
  // enters VHM mode when asked and reboots the unit when asked.
  FakePeer pm(KORU_PM_NAME);
  pm.OnCommand(CID_PM_GET_CURRENT_STATE_REQ, [](FakePeer& self, const Received&) {
    KORU_PMCurrentState state{};
    state.current_state = KORU_POWER_STATE_AWAKE;
    self.SendRecord(KORU_APP_NAME, CID_PM_GET_CURRENT_STATE_RESP, state);
  });
  pm.OnCommand(VHMMODE_CMD, [](FakePeer& self, const Received&) {
    Screen("car: VHM mode on");
    self.Publish(kVhmNotification);
  });
  pm.OnCommand(VHMMODE_COMPLETE_CMD, [](FakePeer&, const Received&) { Screen("car: VHM mode off"); });
  pm.OnCommand(PM_COLD_REBOOT_REQ, [](FakePeer&, const Received&) {
    Screen("car: the service asked for a reboot");
    std::lock_guard<std::mutex> lock(g_outcome.mutex);
    g_outcome.reboot = true;
    g_outcome.changed.notify_all();
  });

  // The CAN shadow has the car's VIN from the start of the ignition; the
  // service takes it when it subscribes.
  FakePeer canShadow("VS_CANShadow");
  if (!canShadow.Publish("CANShadow/VIN", simcar::kCarVin, sizeof(simcar::kCarVin))) {
    Screen("koru_sim: the CAN shadow could not publish the VIN");
    return 1;
  }

  FakePeer hmi(KORU_HMI_NAME);
  for (uint32_t cmd : {kHmiInstallProgress, kHmiInstallCompleted, KORU_MSG_REBOOTING, kHmiErrorCode,
                       kHmiUpdateError, kHmiActivated, KORU_MSG_CU_PROGRESS, kHmiProvProgress,
                       kHmiProvDownloadError}) {
    hmi.OnCommand(cmd, &ShowHmi);
  }
  hmi.OnOtherCommands(&ShowHmi);

  // The navigation and voice managers release their resources at once; the
  // diagnostic service takes the installation status (on a network road the
  // vehicle behind it does).
  FakePeer nav(KORU_NAV_NAME), vca(KORU_VCA_NAME);
  std::unique_ptr<FakePeer> diag;
  if (!onRoad && !onProvisioning) diag.reset(new FakePeer(KORU_DIAG_SERVICE_NAME));
  for (FakePeer* manager : {&nav, &vca}) {
    manager->OnCommand(0x7500, [](FakePeer& self, const Received&) {
      const uint32_t released = 0;
      self.SendRecord(KORU_APP_NAME, 0x7501, released);
    });
  }

  if (onRoad) {
    road.reset(new simcar::NetworkRoad(roadOptions));
    std::string error;
    if (!road->Prepare(&error)) {
      Screen("koru_sim: %s", error.c_str());
      return 1;
    }
  }

  if (onProvisioning) {
    provisioning.reset(new simcar::ProvisioningRoad(provisioningOptions));
    std::string error;
    if (!provisioning->Prepare(&error)) {
      Screen("koru_sim: %s", error.c_str());
      return 1;
    }
  }

  int result = 0;
  std::thread driver([&] {
    // Awake: the manager's thread exists and has run its start function
    // (a message handled on it comes after that).
    bool awake = pm.WaitFor(WAKEUP_COMPLETE, 1, 20000);
    for (int waited = 0; awake && !wexhost::QueueExists(KORU_MGR_THREAD); waited += 5) {
      if (waited >= 20000) awake = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    awake = awake && wexhost::RunOn(KORU_MGR_THREAD, [](HANDLE) {}, 20000);
    if (!awake) {
      Screen("koru_sim: the service did not wake up");
      result = 1;
    } else {
      // The screen acknowledges an activation notice of the start-up once the
      // service is awake to take the answer.
      bool activated;
      {
        std::lock_guard<std::mutex> lock(g_outcome.mutex);
        activated = g_outcome.activated;
      }
      if (activated) hmi.Send(KORU_APP_NAME, KORU_MSG_ZELL_ACTIVATED_NO_DISPLAY);
      if (stick && !qnxhost::InsertStick(kStickMount)) {
        Screen("koru_sim: the stick could not be mounted");
        result = 1;
      }
      std::string error;
      if (road && !road->Start(hmi, &error)) {
        Screen("koru_sim: %s", error.c_str());
        result = 1;
      }
      if (provisioning && !provisioning->Start(&error)) {
        Screen("koru_sim: %s", error.c_str());
        result = 1;
      }
    }
    if (result == 0 && provisioning) {
      if (!WaitRoadQuiet(provisioningOptions.testerRequest)) {
        Screen("koru_sim: the provisioning did not come to an end");
        result = 1;
      }
    } else if (result == 0 && (road || !stick)) {
      // Without a stick nothing turns the insert watcher: the service is
      // done once it is quiet.
      if (!WaitRoadQuiet(roadOptions.userRequest)) {
        Screen("koru_sim: the update did not come to an end");
        result = 1;
      }
    } else if (result == 0) {
      // The service is quiet once the stick has been reported and every
      // queue stayed idle across two whole turns of the insert watcher.
      for (;;) {
        if (stick) {
          const StickVerdict verdict = WaitStickVerdict();
          if (verdict == StickVerdict::kNotTaken) {
            Screen("koru_sim: the unit did not take the stick (no directive file for it)");
            result = 1;
            break;
          }
          if (verdict == StickVerdict::kProvisioned) {
            // Nothing more comes from the watcher: the service is quiet once
            // it has finished what the start-up began.
            WaitRoadQuiet(false);
            std::lock_guard<std::mutex> lock(g_outcome.mutex);
            if (!g_outcome.activated && !g_outcome.reboot && !g_outcome.failed) {
              Screen("koru_sim: the unit did not take the stick: it is provisioned already");
              result = 1;
            }
            break;
          }
          std::lock_guard<std::mutex> lock(g_outcome.mutex);
          if (g_outcome.reboot || (g_outcome.failed && !g_outcome.stickReported)) break;
        }
        if (!WaitWatcherTurns(2)) break;
        if (!ServiceIdle()) continue;
        if (!WaitWatcherTurns(2)) break;
        if (ServiceIdle()) break;
      }
    }
    std::lock_guard<std::mutex> lock(g_outcome.mutex);
    if (result != 0) {
      // already said why
    } else if (g_outcome.reboot) {
      result = 5;
    } else if (g_outcome.failed) {
      const std::string& code = g_outcome.errorText;
      if (code.empty()) {
        Screen("koru_sim: the update failed");
      } else {
        Screen("koru_sim: the update failed: %s (%s)", code.c_str(), Explain(code));
      }
      result = 1;
    } else if (provisioning && g_outcome.noUpdate) {
      // The provisioning thread got no bill of materials.
      const std::string refusal = provisioning->Refusal();
      Screen("koru_sim: the provisioning failed: %s",
             refusal.empty() ? "no bill of materials could be downloaded" : refusal.c_str());
      result = 1;
    } else {
      if (g_outcome.alreadyProcessed) Screen("koru_sim: the stick's directive file was already processed");
      if (g_outcome.noUpdate) Screen("koru_sim: the cloud has no new software for the unit");
      result = g_outcome.activated ? 4 : 0;
    }
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) == 0) fprintf(stderr, "koru_ignition: peak memory %ld KiB\n", usage.ru_maxrss);
    fflush(stdout);
    fflush(stderr);
    // The ignition ends here: the car is switched off (or rebooted) under
    // the running service.
    _exit(result);
  });
  KORU_Main(1, argv);
  driver.join();
  return result;
}
