// Running a host program from the simulated car and the fakes: an argument
// vector from the search path, never a shell.
#pragma once

#include <string>
#include <vector>

namespace hostproc {

// Runs argv and waits; true on exit 0. Its output goes to `out` when given
// (else nowhere); its errors go nowhere.
bool Run(const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace hostproc
