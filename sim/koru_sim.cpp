// The simulated car: runs the update service's framework thread in this
// process together with fake head-unit services, drives one scenario and
// stops. Run it inside a simulated unit (scripts/run.sh does).
#include <chrono>
#include <cstdio>
#include <thread>

#include "fake_peer.h"
#include "unit/sim_unit.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

namespace {
eWexStatus MinimalInit(HANDLE hApp) {
  QfLog(__LINE__, 29, __func__, "framework thread %s is up", WexGetAppName(hApp));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (!unit::Inside()) {
    fprintf(stderr, "koru_sim: run me inside a simulated unit (scripts/run.sh)\n");
    return 2;
  }
  qflog::EnableAllZones();
  qflog::SetEcho(true);
  testing_support::FakePeer pm("PowerManager");
  WexHostLifecycle lifecycle;
  lifecycle.onInitialization = MinimalInit;
  wexhost::SetLifecycle(&lifecycle);
  std::thread driver([] {
    for (int i = 0; i < 1000 && !WexHostAppHandle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    wexhost::WaitIdle("USBUPDT_MID");
    WexHostStopDispatcher();
  });
  eWexStatus st = WexDispatcherWithArguments("USBUPDT_MID", argc, argv, nullptr);
  driver.join();
  printf("koru_sim: dispatcher ended with %d\n", st);
  return st == 0 ? 0 : 1;
}
