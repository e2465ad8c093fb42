/*
 * Runs a program found through PATH, waits for it and tells whether it exited with 0. Its stderr
 * is dropped, and its stdout is either dropped or appended to the caller's string through a pipe.
 */
#include "unit/host_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace hostproc {

bool Run(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return false;
  int fds[2] = {-1, -1};
  if (out && pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    // The duplicate lacks close-on-exec, so it outlives the exec while both original pipe ends
    // close in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    // With this copy left open, the read loop would never see end of file.
    close(fds[1]);
    if (rc == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out->append(buf, static_cast<size_t>(n));
      }
    }
    close(fds[0]);
  }
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // Death by a signal counts as failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace hostproc
