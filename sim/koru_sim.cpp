// The simulated car:
//   koru_sim --unit DIR (--stick STICKDIR | --cloud PACKAGEDIR | --phone PACKAGEDIR)
//            [--cut-at N | --count-cuts]
//   koru_sim --unit DIR --provision-stick STICKDIR [--cut-at N | --count-cuts]
//   koru_sim --unit DIR --provision-wifi PACKAGEDIR [--cut-at N | --count-cuts]
//   koru_sim --unit DIR --print-vin   prints the car's VIN, one line
//
// A provisioning stick is a stick whose only directive file is the car's
// VIN followed by ".lst": an unprovisioned unit installs it and marks
// itself provisioned. With --provision-wifi the car is on the factory line:
// a diagnostic tester starts a WiFi provisioning, the factory's access
// point and provisioning server hand the unit the packages of PACKAGEDIR.
//
// With a stick: puts the stick folder into the unit's "/fs/usb0" (the stick
// stays in the car: a later run with the same stick leaves what the service
// did to it). With --cloud the car is at home on its WiFi network, the cloud
// behind it offering the signed packages of PACKAGEDIR; with --phone a phone
// on the phone link does the same. On these roads the user asks for an
// update on the screen in the first ignition. Then the car runs ignition
// cycles, each a fresh process of the service on the same
// unit (koru_ignition), until the update has ended. Between two ignitions
// the unit's RAM file systems (/tmp, the PPS mount objects) are emptied, and
// the boot loader runs (koru_unit boot) when the service asked for a reboot
// or the power was cut.
//
// Exit status: 0 the unit ended on the new software; 1 the update was
// refused or failed (the reason printed); 2 usage; 3 the power was cut
// (--cut-at N: the service ended with SIGKILL at its N-th durable step and
// the unit was rolled back to what a real cut leaves). --count-cuts runs
// uninterrupted and prints "durable_steps=N" last.
//
// The screen's lines and the car's come on stdout; the service's log of
// every ignition is appended to DIR/unit/service.log.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emmc/mmcfg_host.h"
#include "koru_car.h"
#include "unit/host_process.h"
#include "unit/sim_unit.h"

extern char** environ;

namespace {

// Exit statuses of one ignition (sim/koru_ignition.cpp).
constexpr int kIgnitionQuiet = 0;
constexpr int kIgnitionFailed = 1;
constexpr int kIgnitionActivated = 4;
constexpr int kIgnitionReboot = 5;
constexpr int kIgnitionCut = 128 + 9;  // SIGKILL from the power-cut injector

// A unit that keeps asking for reboots is not updating any more.
constexpr int kMaxIgnitions = 8;

int Usage(const char* why = nullptr) {
  if (why) fprintf(stderr, "koru_sim: %s\n", why);
  fprintf(stderr,
          "usage: koru_sim --unit DIR (--stick STICKDIR | --provision-stick STICKDIR | --cloud PACKAGEDIR |"
          " --phone PACKAGEDIR | --provision-wifi PACKAGEDIR)"
          " [--cut-at N | --count-cuts]\n"
          "       koru_sim --unit DIR --print-vin\n");
  return 2;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Absolute(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : std::string();
}

std::string ProgramDir() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string p = self;
  return p.substr(0, p.find_last_of('/'));
}

// Runs argv (from the search path) outside the unit; true on exit 0.
bool Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs argv outside the unit and returns its first output line in `out`.
bool Capture(const std::vector<std::string>& argv, std::string* out) {
  std::string text;
  const bool ok = hostproc::Run(argv, &text);
  *out = text.substr(0, text.find('\n'));
  return ok;
}

// Removes everything inside `dir`, keeping `dir`.
bool EmptyDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return errno == ENOENT;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(dir + "/" + n);
  }
  closedir(d);
  if (names.empty()) return true;
  std::vector<std::string> rm = {"rm", "-rf", "--"};
  rm.insert(rm.end(), names.begin(), names.end());
  return Spawn(rm);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Puts the stick into the car unless it is there already.
bool InsertStick(const std::string& unitDir, const std::string& stick) {
  const std::string marker = unitDir + "/unit/stick";
  const std::string mount = unitDir + "/fs/usb0";
  if (ReadFile(marker) == stick + "\n") return true;
  if (!EmptyDir(mount) || !Spawn({"cp", "-a", "--", stick + "/.", mount + "/"})) return false;
  std::ofstream out(marker, std::ios::trunc);
  out << stick << "\n";
  return static_cast<bool>(out);
}

// The stick must hold a directive file for the unit to take it.
bool HasFileEndingIn(const std::string& dir, const std::string& tail) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > tail.size() && n[0] != '.' && n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
      found = true;
  }
  closedir(d);
  return found;
}

struct PowerCut {
  enum Mode { kNone, kCount, kCutAt } mode = kNone;
  unsigned long at = 0;
  std::string journal, preload, tool;
};

// Runs one ignition inside the unit with its stderr appended to the
// service log; returns its exit status.
int Ignition(const std::string& unitDir, const std::string& ignition, const PowerCut& cut, int number,
             const std::vector<std::string>& args, const std::vector<std::string>& reachable) {
  // A fresh boot: RAM file systems start empty.
  EmptyDir(unitDir + "/tmp");
  EmptyDir(unitDir + "/pps/qnx/mount");

  std::vector<std::string> argv;
  std::vector<std::string> folders = reachable;
  if (cut.mode != PowerCut::kNone) {
    // Wrapped in env, the ignition is no longer the program the unit makes
    // reachable by itself; neither is the preloaded library. Both live in
    // the build folder, which may sit under the host's /tmp, hidden inside.
    auto folderOf = [](const std::string& path) {
      const size_t slash = path.rfind('/');
      return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    };
    folders.push_back(folderOf(ignition));
    folders.push_back(folderOf(cut.preload));
    // Only the ignition is preloaded: the cut kills its process group, and
    // this process must live on to roll the unit back.
    std::string preload = cut.preload;
    if (preload.find_first_of(" :") != std::string::npos) {
      // The loader splits LD_PRELOAD at blanks and colons.
      preload = "/tmp/libkoru_powercut.so";
      if (symlink(cut.preload.c_str(), (unitDir + preload).c_str()) != 0) return 127;
    }
    // Sanitized ignitions find the preload ahead of their runtime; the last
    // setting of an option wins.
    const char* asan = getenv("ASAN_OPTIONS");
    argv = {"env", "LD_PRELOAD=" + preload, "KORU_POWERCUT_JOURNAL=" + cut.journal,
            "KORU_POWERCUT_AT=" + std::to_string(cut.mode == PowerCut::kCutAt ? cut.at : 0),
            std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0"};
  }
  argv.push_back(ignition);
  argv.insert(argv.end(), args.begin(), args.end());

  const std::string log = unitDir + "/unit/service.log";
  fflush(stdout);
  fflush(stderr);
  int saved = dup(2);
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    dprintf(fd, "===== ignition %d\n", number);
    dup2(fd, 2);
    close(fd);
  }
  int rc = unit::Run(unitDir, argv, folders);
  if (saved >= 0) {
    dup2(saved, 2);
    close(saved);
  }
  return rc;
}

bool RunTool(const std::string& unitDir, const PowerCut& cut, const char* command) {
  return unit::Run(unitDir, {cut.tool, command, cut.journal}) == 0;
}

bool Boot(const std::string& unitDir) {
  std::string report;
  bool ok = mmchost::Boot(unitDir, &report);
  printf("car: boot: %s\n", report.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string unitArg, stickArg, roadArg, roadFlag;
  bool printVin = false, provisionStick = false;
  PowerCut cut;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--unit" && i + 1 < argc) {
      unitArg = argv[++i];
    } else if ((a == "--stick" || a == "--provision-stick") && i + 1 < argc && stickArg.empty()) {
      provisionStick = a == "--provision-stick";
      stickArg = argv[++i];
    } else if ((a == "--cloud" || a == "--phone" || a == "--provision-wifi") && i + 1 < argc && roadFlag.empty()) {
      roadFlag = a;
      roadArg = argv[++i];
    } else if (a == "--cut-at" && i + 1 < argc && cut.mode == PowerCut::kNone) {
      char* end = nullptr;
      cut.at = strtoul(argv[++i], &end, 10);
      if (!end || *end || cut.at == 0) return Usage("--cut-at takes a step number from 1");
      cut.mode = PowerCut::kCutAt;
    } else if (a == "--count-cuts" && cut.mode == PowerCut::kNone) {
      cut.mode = PowerCut::kCount;
    } else if (a == "--print-vin") {
      printVin = true;
    } else {
      return Usage();
    }
  }
  if (printVin && (!stickArg.empty() || !roadArg.empty() || cut.mode != PowerCut::kNone)) return Usage();
  if (unitArg.empty() || (!printVin && stickArg.empty() == roadArg.empty())) return Usage();
  const std::string unitDir = Absolute(unitArg);
  if (unitDir.empty() || !IsDir(unitDir + "/fs") || !IsDir(unitDir + "/unit"))
    return Usage(("no unit at " + unitArg + " (make one with koru_unit create)").c_str());
  if (printVin) {
    // The VIN the car's CAN shadow gives the unit in every ignition.
    printf("%s\n", simcar::kCarVin);
    return 0;
  }
  const std::string stick = stickArg.empty() ? std::string() : Absolute(stickArg);
  if (!stickArg.empty() && (stick.empty() || !IsDir(stick)))
    return Usage(("no stick folder at " + stickArg).c_str());
  const std::string packages = roadArg.empty() ? std::string() : Absolute(roadArg);
  if (!roadArg.empty() && (packages.empty() || !IsDir(packages)))
    return Usage(("no package folder at " + roadArg).c_str());

  const std::string bin = ProgramDir();
  const std::string ignition = bin + "/koru_ignition";
  if (cut.mode != PowerCut::kNone) {
    cut.journal = unitDir + "/unit/powercut";
    cut.preload = bin + "/host/libkoru_powercut.so";
    cut.tool = bin + "/host/koru_powercut";
    // Every count starts from a fresh journal.
    if (!Spawn({"rm", "-rf", "--", cut.journal})) {
      fprintf(stderr, "koru_sim: cannot clear %s\n", cut.journal.c_str());
      return 1;
    }
  }

  if (provisionStick) {
    // A factory stick is taken for its VIN directive file alone: with an
    // ordinary directive file beside it, it would be an ordinary update.
    const std::string vinFile = std::string(simcar::kCarVin) + ".lst";
    if (IsFile(stick + "/install.lst") || IsFile(stick + "/autoinstall.lst")) {
      printf("koru_sim: refused: a provisioning stick holds no install.lst or autoinstall.lst\n");
      return 1;
    }
    if (!IsFile(stick + "/" + vinFile)) {
      printf("koru_sim: refused: the stick holds no directive file for the car's VIN (%s)\n", vinFile.c_str());
      return 1;
    }
  }
  if (!stick.empty()) {
    if (!HasFileEndingIn(stick, ".lst")) {
      printf("koru_sim: refused: the stick holds no directive file (*.lst)\n");
      return 1;
    }
    if (!InsertStick(unitDir, stick)) {
      fprintf(stderr, "koru_sim: cannot put %s into the unit's /fs/usb0\n", stick.c_str());
      return 1;
    }
  } else if (!HasFileEndingIn(packages, ".tar.gz")) {
    printf("koru_sim: refused: the package folder holds no package (*.tar.gz)\n");
    return 1;
  }

  bool activated = false;
  for (int n = 1; n <= kMaxIgnitions; ++n) {
    printf("car: ignition %d\n", n);
    std::vector<std::string> args, reachable;
    if (!packages.empty()) {
      // The road's packages are read inside the unit at their host path.
      args = {roadFlag, packages};
      // The request comes in the first ignition: the user's on the screen,
      // or the factory tester's on the diagnostic service.
      if (n == 1) args.push_back(roadFlag == "--provision-wifi" ? "--tester-request" : "--user-request");
      reachable.push_back(packages);
    }
    int rc = Ignition(unitDir, ignition, cut, n, args, reachable);
    if (rc == kIgnitionCut && cut.mode == PowerCut::kCutAt) {
      printf("car: power cut at durable step %lu\n", cut.at);
      // What the cut did not make durable is lost; the power comes back
      // through the boot loader.
      if (!RunTool(unitDir, cut, "rollback")) {
        fprintf(stderr, "koru_sim: the power-cut rollback failed\n");
        return 1;
      }
      EmptyDir(unitDir + "/tmp");
      EmptyDir(unitDir + "/pps/qnx/mount");
      Boot(unitDir);
      return 3;
    }
    // A clean end of an ignition: what it wrote is on the flash.
    if (cut.mode != PowerCut::kNone && (rc == kIgnitionQuiet || rc == kIgnitionActivated ||
                                        rc == kIgnitionReboot || rc == kIgnitionFailed)) {
      if (!RunTool(unitDir, cut, "commit")) {
        fprintf(stderr, "koru_sim: the power-cut journal could not be committed\n");
        return 1;
      }
    }
    switch (rc) {
      case kIgnitionReboot:
        if (!Boot(unitDir)) return 1;
        continue;
      case kIgnitionActivated:
        activated = true;
        break;
      case kIgnitionQuiet:
        break;
      case kIgnitionFailed:
        return 1;
      default:
        printf("koru_sim: the ignition ended with status %d (log: %s/unit/service.log)\n", rc,
               unitDir.c_str());
        return 1;
    }
    if (cut.mode == PowerCut::kCutAt) {
      printf("koru_sim: no cut: the update has fewer than %lu durable steps\n", cut.at);
    }
    printf(activated ? "koru_sim: the unit runs the new software\n"
                     : "koru_sim: the update ended without new software\n");
    if (cut.mode == PowerCut::kCount) {
      std::string count;
      if (!Capture({cut.tool, "count", cut.journal}, &count)) {
        fprintf(stderr, "koru_sim: cannot read the power-cut count\n");
        return 1;
      }
      printf("durable_steps=%s\n", count.c_str());
    }
    return activated ? 0 : 1;
  }
  printf("koru_sim: the unit asked for a reboot %d times in a row; giving up\n", kMaxIgnitions);
  return 1;
}
