// Test main: every test case runs inside a fresh simulated unit. Started
// outside one (by hand or by ctest), the program runs each selected case as
// its own process in a unit of its own (host/testing/case_runner.h); inside
// a unit it runs the cases it is given, as any GoogleTest program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "case_runner.h"
#include "unit/sim_unit.h"
#include "wex/qf_log.h"

int main(int argc, char** argv) {
  std::vector<std::string> original(argv, argv + argc);
  bool listing = false;
  for (const auto& a : original) {
    if (a.rfind("--gtest_list_tests", 0) == 0) listing = true;
  }
  if (!unit::Inside() && !listing) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
      fprintf(stderr, "cannot find the test program\n");
      return 1;
    }
    self[n] = '\0';
    // The checkout and the build folder hold the fixtures and tools the
    // cases use.
    return testing_support::RunCasesInOwnUnits({self, {KORU_SOURCE_DIR, KORU_BINARY_DIR}}, original);
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (!listing && !unit::Inside()) {
    fprintf(stderr, "refusing to run outside a simulated unit\n");
    return 1;
  }
  qflog::EnableAllZones();
  return RUN_ALL_TESTS();
}
