// The simulated car: runs the update service's process entry on this
// thread against fake head-unit services, drives one ignition cycle and
// stops. Run it inside a simulated unit (scripts/run.sh does).
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "service/koru_lifecycle.h"
#include "service/koru_power.h"
#include "unit/sim_unit.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using testing_support::FakePeer;
using testing_support::Received;

namespace {
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}
}  // namespace

int main(int argc, char** argv) {
  if (!unit::Inside()) {
    fprintf(stderr, "koru_sim: run me inside a simulated unit (scripts/run.sh)\n");
    return 2;
  }
  // The car's log shows every zone of the service.
  KORU_SetLogZonesHook(qflog::EnableAllZones);
  qflog::EnableAllZones();
  qflog::SetEcho(true);

  // The power manager reports the unit awake, outside transport mode.
  FakePeer pm(KORU_PM_NAME);
  pm.OnCommand(CID_PM_GET_CURRENT_STATE_REQ, [](FakePeer& self, const Received&) {
    KORU_PMCurrentState state{};
    state.current_state = KORU_POWER_STATE_AWAKE;
    self.SendRecord(KORU_APP_NAME, CID_PM_GET_CURRENT_STATE_RESP, state);
  });

  bool started = false;
  std::thread driver([&] {
    started = pm.WaitFor(WAKEUP_COMPLETE, 1, 10000) &&
              WaitUntil([] { return wexhost::QueueExists(KORU_MGR_THREAD); }, 10000);
    // A message handled by the manager thread: its start function has run.
    if (started) started = wexhost::RunOn(KORU_MGR_THREAD, [](HANDLE) {});
    wexhost::WaitIdle(KORU_APP_NAME);
    WexHostStopDispatcher();
  });
  int rc = KORU_Main(argc, argv);
  driver.join();
  printf("koru_sim: service %s, entry returned %d\n", started ? "woke up and started KoruMgrThread" : "did not start",
         rc);
  return (rc == 0 && started) ? 0 : 1;
}
