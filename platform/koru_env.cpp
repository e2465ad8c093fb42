/*
 * Routes the clock, pauses, disk sync and child processes through replaceable function pointers,
 * so that a caller can swap what the platform does. Each KORU_ call loads its slot and calls
 * whatever function is installed there. The slots start out with the real functions, so no setup
 * call is needed first. KORU_SetEnv replaces the whole set, and a null member selects the real
 * function rather than leaving the earlier one in place.
 */
#include "platform/koru_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "qnx/qnx_stubs.h"
#include "wex/wex_utils.h"

extern char** environ;

namespace {

int64_t RealNow() { return static_cast<int64_t>(time(nullptr)); }

void RealPauseMs(uint32_t ms) { delay(ms); }

void RealSync() { sync(); }

// Waits for a child; the raw wait status, or -1 when it cannot be waited for.
int WaitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return status;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again; giving up
    // there would leave the child unreaped.
    if (r < 0 && errno != EINTR) return -1;
  }
}

int RealRunShell(const char* command) {
  // posix_spawn rather than system(): system() is not safe to call from
  // several threads at once.
  const char* shellArgv[] = {"sh", "-c", command, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(shellArgv), environ);
  // posix_spawn returns its error number instead of setting errno, so it is copied there for the
  // caller.
  if (rc != 0) {
    errno = rc;
    return KORU_RUN_NOT_STARTED;
  }
  return WaitChild(pid);
}

bool RealRunArgv(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return false;
  // The argument array needs writable char pointers. They point into this copy, which must stay
  // alive and unchanged until the call returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> cargv;
  for (auto& a : copy) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  return Command_Execute(cargv[0], cargv.data(), 0, 1, true) != 0;
}

int RealReadArgv(const std::vector<std::string>& argv, std::string& output, size_t cap) {
  output.clear();
  if (argv.empty() || argv[0].empty()) return KORU_RUN_NOT_STARTED;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other children spawned meanwhile; the duplicate made
  // on stdout stays open in this child.
  if (pipe2(fds, O_CLOEXEC) != 0) return KORU_RUN_NOT_STARTED;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> copy = argv;
  std::vector<char*> cargv;
  for (auto& a : copy) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before reading starts, or the read would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    errno = rc;
    return KORU_RUN_NOT_STARTED;
  }
  bool overCap = false;
  char piece[128];
  for (;;) {
    ssize_t n = read(fds[0], piece, sizeof(piece) - 1);
    if (n > 0) {
      // With cap 200 and two full reads of 127 bytes, the first leaves room for 73; the second
      // adds those 73 and sets overCap. Output of exactly cap bytes still counts as complete.
      size_t room = cap - output.size();
      if (static_cast<size_t>(n) > room) {
        output.append(piece, room);
        overCap = true;
        break;
      }
      output.append(piece, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // A program whose output is not read any further must not block on a full
  // pipe: it is ended.
  if (overCap) kill(pid, SIGKILL);
  close(fds[0]);
  // The child is reaped even after a kill, so no zombie remains; its status then only reflects the
  // kill, hence overCap is tested first.
  int status = WaitChild(pid);
  if (overCap) return KORU_RUN_OVER_CAP;
  return status < 0 ? KORU_RUN_NOT_STARTED : status;
}

const KORU_Env kReal = [] {
  KORU_Env e;
  e.now = RealNow;
  e.pauseMs = RealPauseMs;
  e.sync = RealSync;
  e.runShell = RealRunShell;
  e.runArgv = RealRunArgv;
  e.readArgv = RealReadArgv;
  return e;
}();

std::atomic<int64_t (*)()> g_now{RealNow};
std::atomic<void (*)(uint32_t)> g_pauseMs{RealPauseMs};
std::atomic<void (*)()> g_sync{RealSync};
std::atomic<int (*)(const char*)> g_runShell{RealRunShell};
std::atomic<bool (*)(const std::vector<std::string>&)> g_runArgv{RealRunArgv};
std::atomic<int (*)(const std::vector<std::string>&, std::string&, size_t)> g_readArgv{RealReadArgv};

template <typename F>
void Install(std::atomic<F>& slot, F wanted, F real) {
  slot.store(wanted != nullptr ? wanted : real);
}

}  // namespace

void KORU_SetEnv(const KORU_Env& env) {
  // Slots are stored one by one: a thread calling in during the switch may meet old and new
  // functions mixed.
  Install(g_now, env.now, kReal.now);
  Install(g_pauseMs, env.pauseMs, kReal.pauseMs);
  Install(g_sync, env.sync, kReal.sync);
  Install(g_runShell, env.runShell, kReal.runShell);
  Install(g_runArgv, env.runArgv, kReal.runArgv);
  Install(g_readArgv, env.readArgv, kReal.readArgv);
}

void KORU_ResetEnv() { KORU_SetEnv(KORU_Env{}); }

const KORU_Env& KORU_RealEnv() { return kReal; }

int64_t KORU_Now() { return g_now.load()(); }
void KORU_PauseMs(uint32_t ms) { g_pauseMs.load()(ms); }
void KORU_Sync() { g_sync.load()(); }
void KORU_SyncTwice() {
  KORU_Sync();
  KORU_Sync();
}
int KORU_EnvRunShell(const char* command) { return g_runShell.load()(command); }
bool KORU_EnvRunArgv(const std::vector<std::string>& argv) { return g_runArgv.load()(argv); }
int KORU_EnvReadArgv(const std::vector<std::string>& argv, std::string& output, size_t cap) {
  return g_readArgv.load()(argv, output, cap);
}
