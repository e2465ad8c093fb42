// Runs a test program started outside a simulated unit as ctest does: each
// selected case is its own process of the program in a fresh unit of its
// own, made before the case and removed after it (kept for a failed case
// when KORU_KEEP_FAILED_UNITS is set, and named on the output). Cases run
// side by side, up to half the processors; their output is printed in the
// listing's order, framed by GoogleTest's usual summary over all of them.
//
// The selection is the program's own listing under the given flags
// (--gtest_filter, --gtest_also_run_disabled_tests, ...); --gtest_repeat runs
// the whole selection again, each case again in a fresh unit. Every other
// flag is passed on to each case. A run of one case once (as ctest starts
// it), or one asking for help, runs as it is in one fresh unit.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct CaseRunnerPaths {
  std::string program;                 // the test program's absolute path
  std::vector<std::string> reachable;  // host folders kept reachable in the units
};

// Runs the test program with `args` (args[0] included) as described above;
// returns 0 when every case passed in every repetition.
[[nodiscard]] int RunCasesInOwnUnits(const CaseRunnerPaths& paths, const std::vector<std::string>& args);

}  // namespace testing_support
