#include "platform/koru_command.h"

#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "platform/koru_env.h"

namespace {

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
int RunWithExecutor(const std::vector<std::string>& argv, const char* shown) {
  bool ok = false;
  int err = 0;
  try {
    errno = 0;
    ok = KORU_EnvRunArgv(argv);
    err = errno;
  } catch (const std::exception& e) {
    KORU_LOG(ZONE_ERR, "Exception: %s \n occurred during execution of Command(%s) ", e.what(), shown);
    KORU_SyncTwice();
    return eKoruStatusFail;
  }
  KORU_SyncTwice();
  KORU_LOG(ZONE_INFO, "Command(%s) Executing using spawnvp", shown);
  if (!ok) {
    KORU_LOG(ZONE_ERR, "Command(%s) status (%d) exec error (%s)", shown, -1, strerror(err));
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Command(%s) Execution Success using spawnvp!", shown);
  return eKoruStatusOK;
}

enum class Started { kNo, kYes, kOverCap };

// Runs argv without a shell with its standard output read into `output`, at
// most `cap` bytes. `status` gets the raw wait status (-1 if unknown).
Started SpawnAndRead(const std::vector<std::string>& argv, std::string& output, int& status, size_t cap) {
  output.clear();
  status = -1;
  int rc = KORU_EnvReadArgv(argv, output, cap);
  if (rc == KORU_RUN_OVER_CAP) {
    KORU_LOG(ZONE_ERR, "Output of %s is longer than %zu bytes: the command was ended", argv[0].c_str(), cap);
    return Started::kOverCap;
  }
  if (rc < 0) return Started::kNo;
  status = rc;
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
  errno = 0;
  int status = KORU_EnvRunShell(command);
  int err = errno;
  KORU_SyncTwice();
  if (status < 0) {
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
  return RunWithExecutor(words, command);
}

int KORU_ExecuteCommandArgv(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) {
    KORU_LOG(ZONE_ERR, "Command() holds no program");
    return eKoruStatusFail;
  }
  std::string shown = Join(argv);
  return RunWithExecutor(argv, shown.c_str());
}

int KORU_ReadCommandOutputArgv(const std::vector<std::string>& argv, std::string& output, size_t cap) {
  int status = -1;
  Started started = SpawnAndRead(argv, output, status, cap);
  if (started == Started::kNo) {
    KORU_LOG(ZONE_ERR, "Error in opening pipe for %s", Join(argv).c_str());
    return eKoruStatusFail;
  }
  if (started == Started::kOverCap) return eKoruStatusFail;
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return eKoruStatusFail;
  return eKoruStatusOK;
}

std::string KORU_GetSystemDate() {
  // The text "date +%F" prints, taken from the environment's clock in the
  // local time zone.
  time_t now = static_cast<time_t>(KORU_Now());
  struct tm local {};
  char text[32] = "";
  if (localtime_r(&now, &local) == nullptr || strftime(text, sizeof(text), "%F\n", &local) == 0) {
    KORU_LOG(ZONE_ERR, "Error in opening pipe");
    return std::string();
  }
  std::string date = text;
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
  if (SpawnAndRead({"df", "-k", path}, listing, status, KORU_CMD_OUTPUT_CAP) != Started::kYes) {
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
  if (SpawnAndRead(argv, listing, status, KORU_TAR_LISTING_CAP) != Started::kYes) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in processing %s command using Pipe!", Join(argv).c_str());
    return 0;
  }
  return NumberFromListing(listing, 2, 5, member);
}
