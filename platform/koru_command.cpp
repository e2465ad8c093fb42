#include "platform/koru_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "wex/wex_utils.h"

extern char** environ;

namespace {

std::atomic<KORU_SyncHook> g_syncHook{nullptr};

void SyncTwice() {
  KORU_Sync();
  KORU_Sync();
}

// Waits for a child; the raw wait status, or -1 when it cannot be waited for.
int WaitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
  }
}

bool TooLong(const char* command) {
  size_t len = strlen(command);
  if (len <= KORU_CMD_MAX_LEN) return false;
  KORU_LOG(ZONE_ERR, "Command(%.64s...) of %zu characters is longer than %zu, refused", command, len,
           KORU_CMD_MAX_LEN);
  return true;
}

std::string Join(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

// Runs argv through the framework's command executor; logs and flushes as
// the no-shell runner does. `shown` is the text used in the log.
int RunWithExecutor(std::vector<char*>& cargv, const char* shown) {
  int ok = 0;
  int err = 0;
  try {
    errno = 0;
    ok = Command_Execute(cargv[0], cargv.data(), 0, 1, true);
    err = errno;
  } catch (const std::exception& e) {
    KORU_LOG(ZONE_ERR, "Exception: %s \n occurred during execution of Command(%s) ", e.what(), shown);
    SyncTwice();
    return eKoruStatusFail;
  }
  SyncTwice();
  KORU_LOG(ZONE_INFO, "Command(%s) Executing using spawnvp", shown);
  if (ok == 0) {
    KORU_LOG(ZONE_ERR, "Command(%s) status (%d) exec error (%s)", shown, -1, strerror(err));
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Command(%s) Execution Success using spawnvp!", shown);
  return eKoruStatusOK;
}

enum class Started { kNo, kYes };

// Runs argv without a shell with its standard output on a pipe. Returns
// whether it started; `status` gets the raw wait status (-1 if unknown).
Started SpawnAndRead(const std::vector<std::string>& argv, std::string& output, int& status) {
  output.clear();
  status = -1;
  if (argv.empty() || argv[0].empty()) return Started::kNo;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Started::kNo;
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
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    errno = rc;
    return Started::kNo;
  }
  char piece[128];
  for (;;) {
    ssize_t n = read(fds[0], piece, sizeof(piece) - 1);
    if (n > 0) {
      output.append(piece, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  status = WaitChild(pid);
  return Started::kYes;
}

std::vector<std::string> SplitBlanks(const std::string& line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The leading decimal digits of `text` as a number, as a formatted stream
// reads it; false when it does not start with a digit.
bool LeadingNumber(const std::string& text, uint64_t& value) {
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  value = v;
  return true;
}

// For each line of `listing`: the number at the start of field `field`
// (0-based) of the first line that has one (and, when `nameField` >= 0,
// whose field `nameField` equals `name`).
uint64_t NumberFromListing(const std::string& listing, size_t field, int nameField, const std::string& name) {
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    std::vector<std::string> fields = SplitBlanks(listing.substr(pos, end - pos));
    pos = end + 1;
    if (fields.size() <= field) continue;
    if (nameField >= 0 && (fields.size() <= static_cast<size_t>(nameField) || fields[nameField] != name))
      continue;
    uint64_t v = 0;
    if (LeadingNumber(fields[field], v)) return v;
    if (nameField >= 0) return 0;
  }
  return 0;
}

}  // namespace

void KORU_SetSyncHook(KORU_SyncHook hook) { g_syncHook.store(hook); }

void KORU_Sync() {
  KORU_SyncHook hook = g_syncHook.load();
  if (hook) hook();
  else sync();
}

bool KORU_FormatCommand(std::string& out, const char* fmt, ...) {
  out.clear();
  char buf[KORU_CMD_BUF_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) > KORU_CMD_MAX_LEN) {
    KORU_LOG(ZONE_ERR, "Command of %d characters does not fit its buffer of %zu, refused", n, KORU_CMD_BUF_SIZE);
    return false;
  }
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

int KORU_ExecuteShellCommand(const char* command) {
  if (!command || !*command) {
    KORU_LOG(ZONE_ERR, "Command(%s) is empty", command ? command : "(null)");
    return eKoruStatusFail;
  }
  if (TooLong(command)) return eKoruStatusFail;
  KORU_LOG(ZONE_INFO, "Command(%s) Executing", command);
  // The shell is started with posix_spawn rather than system(): system() is
  // not safe to call from several threads at once.
  const char* shellArgv[] = {"sh", "-c", command, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(shellArgv), environ);
  int status = -1;
  int err = rc;
  if (rc == 0) {
    status = WaitChild(pid);
    if (status == -1) err = errno;
  }
  SyncTwice();
  if (status == -1) {
    KORU_LOG(ZONE_ERR, "Command(%s) status (%d) exec error (%s)", command, status, strerror(err));
    return eKoruStatusFail;
  }
  if (WIFSIGNALED(status)) {
    // A shell ended by a signal has no exit code; it did not succeed.
    KORU_LOG(ZONE_ERR, "Command(%s) ended by signal %d", command, WTERMSIG(status));
    return eKoruStatusFail;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) {
    KORU_LOG(ZONE_ERR, "Command(%s) failed =%d", command, code);
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Command(%s) Execution Success", command);
  return eKoruStatusOK;
}

int KORU_ExecuteQNXCommand(const char* command) {
  if (!command) {
    KORU_LOG(ZONE_ERR, "Command((null)) is empty");
    return eKoruStatusFail;
  }
  if (TooLong(command)) return eKoruStatusFail;
  // Split a private copy, so the caller's text is never altered.
  std::vector<std::string> words;
  {
    std::string text = command;
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && text[i] == ' ') ++i;
      size_t start = i;
      while (i < text.size() && text[i] != ' ') ++i;
      if (i > start) words.push_back(text.substr(start, i - start));
    }
  }
  if (words.empty()) {
    KORU_LOG(ZONE_ERR, "Command(%s) holds no program", command);
    return eKoruStatusFail;
  }
  std::vector<char*> cargv;
  for (auto& w : words) cargv.push_back(&w[0]);
  cargv.push_back(nullptr);
  return RunWithExecutor(cargv, command);
}

int KORU_ExecuteCommandArgv(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) {
    KORU_LOG(ZONE_ERR, "Command() holds no program");
    return eKoruStatusFail;
  }
  std::vector<std::string> copy = argv;
  std::vector<char*> cargv;
  for (auto& a : copy) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  std::string shown = Join(argv);
  return RunWithExecutor(cargv, shown.c_str());
}

int KORU_ReadCommandOutputArgv(const std::vector<std::string>& argv, std::string& output) {
  int status = -1;
  if (SpawnAndRead(argv, output, status) == Started::kNo) {
    KORU_LOG(ZONE_ERR, "Error in opening pipe for %s", Join(argv).c_str());
    return eKoruStatusFail;
  }
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return eKoruStatusFail;
  return eKoruStatusOK;
}

std::string KORU_GetSystemDate() {
  char command[100];
  snprintf(command, sizeof(command), "date +%s", "%F");
  std::string date;
  FILE* pipe = popen(command, "r");
  if (!pipe) {
    KORU_LOG(ZONE_ERR, "Error in opening pipe");
    return date;
  }
  char piece[128];
  while (!feof(pipe)) {
    if (fgets(piece, sizeof(piece), pipe)) date += piece;
    else if (ferror(pipe)) break;
  }
  pclose(pipe);
  KORU_LOG(ZONE_INFO, "System Date %s", date.c_str());
  return date;
}

uint64_t KORU_CheckFreeSpace(const char* path) {
  if (!path || !*path) {
    KORU_LOG(ZONE_ERR, "Error in Opening Pipe");
    return 0;
  }
  // df's listing is read here rather than through "| awk '{ print $4}'": the
  // path stays one argument, and a header line (Linux's df prints one) does
  // not hide the figure.
  std::string listing;
  int status = -1;
  if (SpawnAndRead({"df", "-k", path}, listing, status) == Started::kNo) {
    KORU_LOG(ZONE_ERR, "Error in Opening Pipe");
    return 0;
  }
  uint64_t kib = NumberFromListing(listing, 3, -1, "");
  uint64_t bytes = kib * 1024;
  KORU_LOG(ZONE_INFO, "Free space in %s is %" PRIu64, path, bytes);
  return bytes;
}

uint64_t koru_calculate_uncompressed_file_size(const char* archive, const char* member) {
  if (!archive || !member) return 0;
  // The verbose listing: mode, owner/group, size, date, time, name. The
  // member is compared with the name column here, not inside an awk program,
  // so that no name can change what runs.
  std::vector<std::string> argv = {"tar", "-tvzf", archive};
  std::string listing;
  int status = -1;
  if (SpawnAndRead(argv, listing, status) == Started::kNo) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in processing %s command using Pipe!", Join(argv).c_str());
    return 0;
  }
  return NumberFromListing(listing, 2, 5, member);
}
