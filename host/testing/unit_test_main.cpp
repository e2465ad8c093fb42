// Test main: every test program runs inside a fresh simulated unit. Started
// outside one, it lays out a new unit, runs itself inside it with the same
// arguments and removes the unit afterwards (a failed run's unit is kept
// when KORU_KEEP_FAILED_UNITS is set). ctest runs each test case as its own
// process, so each case gets a unit of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    std::string err;
    std::string dir = unit::CreateFresh(unit::UnitsParent(), unit::Layout{}, &err);
    if (dir.empty()) {
      fprintf(stderr, "cannot lay out a unit: %s\n", err.c_str());
      return 1;
    }
    std::vector<std::string> args = original;
    args[0] = self;
    // The checkout and the build folder hold the fixtures and tools the
    // cases use.
    int status = unit::Run(dir, args, {KORU_SOURCE_DIR, KORU_BINARY_DIR});
    const char* keep = getenv("KORU_KEEP_FAILED_UNITS");
    if (status == 0 || !(keep && *keep)) unit::Remove(dir);
    else fprintf(stderr, "unit kept at %s\n", dir.c_str());
    return status;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (!listing && !unit::Inside()) {
    fprintf(stderr, "refusing to run outside a simulated unit\n");
    return 1;
  }
  qflog::EnableAllZones();
  return RUN_ALL_TESTS();
}
