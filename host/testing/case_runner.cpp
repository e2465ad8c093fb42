#include "case_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "unit/sim_unit.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Set by an interrupt: no new case starts, the running ones end (they had
// the interrupt too) and their units are removed.
volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

bool KeepFailedUnits() {
  const char* keep = getenv("KORU_KEEP_FAILED_UNITS");
  return keep && *keep;
}

// A GoogleTest flag's value when `arg` is that flag ("--gtest_NAME=V",
// also with one dash as GoogleTest allows).
bool FlagValue(const std::string& arg, const char* name, std::string* value) {
  for (const char* dashes : {"--", "-"}) {
    const std::string prefix = std::string(dashes) + "gtest_" + name + "=";
    if (arg.rfind(prefix, 0) == 0) {
      *value = arg.substr(prefix.size());
      return true;
    }
  }
  return false;
}

bool AsksForHelp(const std::string& arg) {
  return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?" || arg == "--gtest_help" ||
         arg == "-gtest_help";
}

struct Selection {
  std::vector<std::string> passOn;  // flags given to every case (args[0] left out)
  std::string filter;               // --gtest_filter as given, or ""
  int repeat = 1;                   // negative: for ever
  bool help = false;
};

Selection ReadArgs(const std::vector<std::string>& args) {
  Selection s;
  if (const char* r = getenv("GTEST_REPEAT")) s.repeat = atoi(r);
  for (size_t i = 1; i < args.size(); ++i) {
    std::string value;
    if (FlagValue(args[i], "repeat", &value)) {
      s.repeat = atoi(value.c_str());
    } else if (FlagValue(args[i], "filter", &value)) {
      s.filter = args[i];
    } else {
      s.help = s.help || AsksForHelp(args[i]);
      s.passOn.push_back(args[i]);
    }
  }
  return s;
}

// Runs argv with its stdout going to `out`; returns the child or -1.
pid_t StartListing(const std::vector<std::string>& argv, int out) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (dup2(out, STDOUT_FILENO) < 0) _exit(127);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  execv(cargv[0], cargv.data());
  fprintf(stderr, "cannot run %s: %s\n", argv[0].c_str(), strerror(errno));
  _exit(127);
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 127;
}

// Runs argv in the unit at `unitDir` with its stdout and stderr copied to
// `out`; returns the child, which ends with the case's status, or -1. The
// case writes to a pipe, as under ctest (a file would count against a
// file-size limit the case sets). The child keeps the parent's interrupt
// handler, so an interrupt ends only the case and the unit can be removed.
pid_t StartInUnit(const std::vector<std::string>& argv, int out, const std::vector<std::string>& reachable,
                  const std::string& unitDir) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) _exit(127);
  const pid_t runner = fork();
  if (runner == 0) {
    close(pipeFds[0]);
    if (dup2(pipeFds[1], STDOUT_FILENO) < 0 || dup2(pipeFds[1], STDERR_FILENO) < 0) _exit(127);
    close(pipeFds[1]);
    const int status = unit::Run(unitDir, argv, reachable);
    fflush(nullptr);
    _exit(status);
  }
  close(pipeFds[1]);
  // Drained to the end even when `out` takes no more, so the case never
  // blocks on a full pipe.
  char buf[65536];
  bool writing = true;
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof(buf))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    writing = writing && write(out, buf, static_cast<size_t>(n)) == n;
  }
  close(pipeFds[0]);
  _exit(runner < 0 ? 127 : WaitFor(runner));
}

std::string ReadAll(FILE* f) {
  std::string text;
  rewind(f);
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The case names of the program's own listing under the selection's flags
// ("Suite.Case", parameter notes left out), in the listing's order.
bool ListCases(const CaseRunnerPaths& paths, const Selection& s, std::vector<std::string>* cases) {
  std::vector<std::string> argv = {paths.program, "--gtest_list_tests"};
  argv.insert(argv.end(), s.passOn.begin(), s.passOn.end());
  if (!s.filter.empty()) argv.push_back(s.filter);
  FILE* out = tmpfile();
  if (!out) return false;
  const int status = WaitFor(StartListing(argv, fileno(out)));
  const std::string listing = ReadAll(out);
  fclose(out);
  if (status != 0) {
    fprintf(stderr, "listing the cases failed with status %d\n", status);
    return false;
  }
  std::string suite;
  for (std::string line : Lines(listing)) {
    const size_t note = line.find("  #");
    if (note != std::string::npos) line.erase(note);
    const size_t text = line.find_first_not_of(' ');
    if (text == std::string::npos) continue;
    if (text == 0) suite = line;
    else if (!suite.empty()) cases->push_back(suite + line.substr(text));
  }
  return true;
}

std::string SuiteOf(const std::string& name) { return name.substr(0, name.find('.')); }

std::string Count(size_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

struct Case {
  std::string name;
  pid_t pid = -1;
  std::string unit;
  FILE* out = nullptr;
  Clock::time_point start;
  int status = 0;
  long long ms = 0;
  bool done = false;
};

enum class Outcome { kPassed, kSkipped, kFailed };

}  // namespace

namespace {

// The case's process in a unit made for it; false (with the reason in the
// case's output) when no unit could be made or no process started.
bool StartCase(const CaseRunnerPaths& paths, const Selection& s, Case* c) {
  c->start = Clock::now();
  c->out = tmpfile();
  if (!c->out) return false;
  fcntl(fileno(c->out), F_SETFD, FD_CLOEXEC);  // not the other cases' output
  std::string err;
  c->unit = unit::CreateFresh(unit::UnitsParent(), unit::Layout{}, &err);
  if (c->unit.empty()) {
    fprintf(c->out, "cannot lay out a unit: %s\n", err.c_str());
    return false;
  }
  std::vector<std::string> argv = {paths.program};
  argv.insert(argv.end(), s.passOn.begin(), s.passOn.end());
  // Later flags win: exactly this case, once, and output that can be read
  // for its result line.
  argv.insert(argv.end(), {"--gtest_filter=" + c->name, "--gtest_repeat=1", "--gtest_color=no"});
  fflush(nullptr);
  c->pid = StartInUnit(argv, fileno(c->out), paths.reachable, c->unit);
  if (c->pid < 0) fprintf(c->out, "cannot start the case: %s\n", strerror(errno));
  return c->pid > 0;
}

void EndCase(Case* c, int status) {
  c->status = status;
  c->ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c->start).count();
  c->done = true;
  if (c->unit.empty()) return;
  if (status == 0 || !KeepFailedUnits()) {
    unit::Remove(c->unit);
    c->unit.clear();
  }
}

bool IsResultLine(const std::string& line, const std::string& tag, const std::string& name) {
  const std::string prefix = tag + name;
  if (line.rfind(prefix, 0) != 0) return false;
  return line.size() == prefix.size() || line[prefix.size()] == ' ' || line[prefix.size()] == ',';
}

// Prints one case as GoogleTest would have: its RUN line, its own output and
// its result line. A case whose process ended otherwise than its result line
// says (a crash, a failure after the case) fails with all its output shown.
Outcome PrintCase(const Case& c) {
  const std::vector<std::string> lines = c.out ? Lines(ReadAll(c.out)) : std::vector<std::string>{};
  const std::string run = "[ RUN      ] " + c.name;
  size_t first = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == run) {
      first = i + 1;
      break;
    }
  }
  size_t result = lines.size();
  Outcome said = Outcome::kFailed;
  for (size_t i = first; i < lines.size() && result == lines.size(); ++i) {
    if (IsResultLine(lines[i], "[       OK ] ", c.name)) said = Outcome::kPassed, result = i;
    else if (IsResultLine(lines[i], "[  SKIPPED ] ", c.name)) said = Outcome::kSkipped, result = i;
    else if (IsResultLine(lines[i], "[  FAILED  ] ", c.name)) said = Outcome::kFailed, result = i;
  }
  const bool agrees = result < lines.size() && ((said == Outcome::kFailed) == (c.status != 0));
  printf("%s\n", run.c_str());
  const size_t shown = agrees ? result : lines.size();
  for (size_t i = first; i < shown; ++i) printf("%s\n", lines[i].c_str());
  if (agrees) {
    printf("%s\n", lines[result].c_str());
  } else {
    printf("the case's process ended with status %d\n", c.status);
    printf("[  FAILED  ] %s (%lld ms)\n", c.name.c_str(), c.ms);
    said = Outcome::kFailed;
  }
  if (!c.unit.empty()) printf("unit kept at %s\n", c.unit.c_str());
  fflush(stdout);
  return said;
}

struct Totals {
  std::vector<std::string> skipped, failed;
  size_t passed = 0;
};

size_t CountSuites(const std::vector<std::string>& cases) {
  size_t suites = 0;
  for (size_t i = 0; i < cases.size(); ++i) suites += (i == 0 || SuiteOf(cases[i]) != SuiteOf(cases[i - 1]));
  return suites;
}

// Prints a finished case with the suite's opening and closing lines around
// it, and counts it.
void Report(const std::vector<Case>& run, size_t i, long long* suiteMs, Totals* totals) {
  const std::string suite = SuiteOf(run[i].name);
  if (i == 0 || SuiteOf(run[i - 1].name) != suite) {
    size_t n = 0;
    for (size_t j = i; j < run.size() && SuiteOf(run[j].name) == suite; ++j) ++n;
    printf("[----------] %s from %s\n", Count(n, "test").c_str(), suite.c_str());
    *suiteMs = 0;
  }
  const Outcome o = PrintCase(run[i]);
  if (o == Outcome::kPassed) ++totals->passed;
  if (o == Outcome::kSkipped) totals->skipped.push_back(run[i].name);
  if (o == Outcome::kFailed) totals->failed.push_back(run[i].name);
  *suiteMs += run[i].ms;
  if (i + 1 == run.size() || SuiteOf(run[i + 1].name) != suite) {
    size_t n = 0;
    for (size_t j = i + 1; j-- > 0 && SuiteOf(run[j].name) == suite;) ++n;
    printf("[----------] %s from %s (%lld ms total)\n\n", Count(n, "test").c_str(), suite.c_str(), *suiteMs);
  }
  fflush(stdout);
}

// Runs every case once, `jobs` at a time; false when interrupted.
bool RunAll(const CaseRunnerPaths& paths, const Selection& s, const std::vector<std::string>& cases,
            size_t jobs, Totals* totals) {
  std::vector<Case> run(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) run[i].name = cases[i];
  size_t next = 0, printed = 0, running = 0;
  long long suiteMs = 0;
  while (printed < run.size()) {
    while (!g_interrupted && running < jobs && next < run.size()) {
      Case& c = run[next++];
      if (StartCase(paths, s, &c)) ++running;
      else EndCase(&c, 125);
    }
    if (running > 0) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, 0);
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0) break;
      for (auto& c : run) {
        if (c.pid != pid || c.done) continue;
        EndCase(&c, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        --running;
      }
    } else if (g_interrupted) {
      break;
    }
    while (printed < next && run[printed].done) Report(run, printed++, &suiteMs, totals);
  }
  for (auto& c : run) {
    if (c.out) fclose(c.out);
  }
  return printed == run.size();
}

void PrintSummary(size_t cases, size_t suites, long long ms, const Totals& t) {
  printf("[----------] Global test environment tear-down\n");
  printf("[==========] %s from %s ran. (%lld ms total)\n", Count(cases, "test").c_str(),
         Count(suites, "test suite").c_str(), ms);
  printf("[  PASSED  ] %s.\n", Count(t.passed, "test").c_str());
  if (!t.skipped.empty()) {
    printf("[  SKIPPED ] %s, listed below:\n", Count(t.skipped.size(), "test").c_str());
    for (const auto& n : t.skipped) printf("[  SKIPPED ] %s\n", n.c_str());
  }
  if (!t.failed.empty()) {
    printf("[  FAILED  ] %s, listed below:\n", Count(t.failed.size(), "test").c_str());
    for (const auto& n : t.failed) printf("[  FAILED  ] %s\n", n.c_str());
    printf("\n%2zu FAILED %s\n", t.failed.size(), t.failed.size() == 1 ? "TEST" : "TESTS");
  }
  fflush(stdout);
}

size_t Jobs(size_t cases) {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  const size_t half = cpus > 1 ? static_cast<size_t>(cpus / 2) : 1;
  return std::max<size_t>(1, std::min(half, cases));
}

}  // namespace

int RunInFreshUnit(const CaseRunnerPaths& paths, const std::vector<std::string>& args) {
  std::string err;
  const std::string dir = unit::CreateFresh(unit::UnitsParent(), unit::Layout{}, &err);
  if (dir.empty()) {
    fprintf(stderr, "cannot lay out a unit: %s\n", err.c_str());
    return 1;
  }
  std::vector<std::string> argv = args;
  argv[0] = paths.program;
  const int status = unit::Run(dir, argv, paths.reachable);
  if (status == 0 || !KeepFailedUnits()) unit::Remove(dir);
  else fprintf(stderr, "unit kept at %s\n", dir.c_str());
  return status;
}

int RunCasesInOwnUnits(const CaseRunnerPaths& paths, const std::vector<std::string>& args) {
  const Selection s = ReadArgs(args);
  std::vector<std::string> cases;
  if (s.help) return RunInFreshUnit(paths, args);
  if (!ListCases(paths, s, &cases)) return 1;
  if (cases.size() == 1 && s.repeat == 1) return RunInFreshUnit(paths, args);

  struct sigaction onInterrupt {};
  onInterrupt.sa_handler = OnInterrupt;
  sigaction(SIGINT, &onInterrupt, nullptr);
  const size_t suites = CountSuites(cases);
  bool allPassed = true;
  for (int i = 0; s.repeat < 0 || i < s.repeat; ++i) {
    if (s.repeat != 1) printf("\nRepeating all tests (iteration %d) . . .\n\n", i + 1);
    if (!s.filter.empty()) printf("Note: Google Test filter = %s\n", s.filter.substr(s.filter.find('=') + 1).c_str());
    printf("[==========] Running %s from %s.\n", Count(cases.size(), "test").c_str(),
           Count(suites, "test suite").c_str());
    printf("[----------] Global test environment set-up.\n");
    fflush(stdout);
    Totals totals;
    const auto start = Clock::now();
    if (!RunAll(paths, s, cases, Jobs(cases.size()), &totals)) {
      fprintf(stderr, "interrupted: the running cases' units are removed\n");
      return 130;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    PrintSummary(cases.size(), suites, ms, totals);
    allPassed = allPassed && totals.failed.empty();
  }
  return allPassed ? 0 : 1;
}

}  // namespace testing_support
