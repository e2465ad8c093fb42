// The target command stand-ins of the simulated unit (see unit/unit_commands.h).
#include "unit/unit_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "emmc/mmcfg_host.h"
#include "unit/sim_unit.h"

#ifndef KORU_UNIT_BIN_DIR
// Plays the target's update_part, update_boot and umount against the files of a simulated unit.
// CommandMain picks the command from the last part of argv[0], logs the call and runs it; each
// command first or early asks ShouldFail whether to fail on purpose. Test code steers and checks
// this from outside: FailCalls and SetUpdateBootOutput leave small files in the control directory,
// and Calls reads the log back. Nothing is kept in memory between calls, so the two sides may be
// different processes.
#define KORU_UNIT_BIN_DIR ""
#endif

namespace unitcmd {
namespace {

// Exactly eight characters with no terminating zero, so it must be copied and compared by length,
// never as a C string.
constexpr char kMagic[8] = {'K', 'O', 'R', 'U', 'I', 'M', 'G', '1'};
// Eight bytes of magic, then the payload size in eight bytes, lowest byte first; the payload
// starts at offset 16.
constexpr size_t kHeader = 16;

std::string ControlDir(const std::string& unitDir) { return unitDir + "/unit/commands"; }

// Writes beside the target and renames over it, so a reader finds the old text or the new one, not
// half of either. The inner block closes the stream before the rename.
bool WriteText(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Output is buffered, so a full disk may only show here; without this check a cut-off file
    // would replace the good one.
    if (!out.flush()) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

// False means the file could not be opened, and *text is then untouched; an empty file gives an
// empty string and true.
bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

bool ReadAll(const std::string& path, std::string* data) { return ReadText(path, data); }

// Whether this call of `name` is to fail; counts a pending failure down.
bool ShouldFail(const std::string& unitDir, const std::string& name) {
  std::string file = ControlDir(unitDir) + "/" + name + ".fail";
  std::string text;
  if (!ReadText(file, &text)) return false;
  // A file holding 2 fails two calls, going 2, 1, 0, and then lets calls through. A negative
  // number is not counted down, so it fails each call until replaced. Text that is no number reads
  // as 0.
  long n = strtol(text.c_str(), nullptr, 10);
  if (n < 0) return true;
  if (n == 0) return false;
  WriteText(file, std::to_string(n - 1));
  return true;
}

void Record(const std::string& unitDir, int argc, char** argv, const std::string& name) {
  mkdir(ControlDir(unitDir).c_str(), 0755);
  std::string line = name;
  for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
  line += "\n";
  // Append mode with one write for the whole line keeps lines of commands running at the same time
  // from overwriting each other.
  int fd = open((ControlDir(unitDir) + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

int UpdatePart(const std::string& unitDir, int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: update_part PARTITION ARCHIVE\n");
    return 2;
  }
  const std::string partition = argv[1];
  // Checked before ShouldFail, so a call with a wrong partition does not use up a pending failure.
  if (partition != "/dev/hd0t177" && partition != "/dev/hd0t178") {
    fprintf(stderr, "update_part: %s is not an application partition\n", partition.c_str());
    return 1;
  }
  if (ShouldFail(unitDir, "update_part")) {
    fprintf(stderr, "update_part: failed (as the test asked)\n");
    return 1;
  }
  std::string data;
  if (!ReadAll(argv[2], &data)) {
    fprintf(stderr, "update_part: cannot read %s\n", argv[2]);
    return 1;
  }
  return WriteImagePayload(partition, data) ? 0 : 1;
}

// The result goes to stdout as 0 or 1, while the exit code is 0 either way; callers must read the
// output. Options are taken in pairs, so in "-i a -m" the lone -m is ignored and mlo stays empty,
// which prints 1.
int UpdateBoot(const std::string& unitDir, int argc, char** argv) {
  std::string ifs, mlo;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-i") == 0) ifs = argv[i + 1];
    else if (strcmp(argv[i], "-m") == 0) mlo = argv[i + 1];
  }
  std::string out;
  if (ShouldFail(unitDir, "update_boot") || ifs.empty() || mlo.empty()) {
    printf("1\n");
    return 0;
  }
  mmchost::State state;
  std::string ifsData, mloData;
  // Both archives are read before anything is written, so an unreadable one leaves both images as
  // they were.
  if (!mmchost::Load(mmchost::StateFile(unitDir), &state) || !ReadAll(ifs, &ifsData) || !ReadAll(mlo, &mloData) ||
      !WriteImagePayload(state.ifsPassive, ifsData) || !WriteImagePayload(MloImage(unitDir), mloData)) {
    printf("1\n");
    return 0;
  }
  // The preset text replaces only the success answer; the images have been written by now,
  // whatever it says.
  if (ReadText(ControlDir(unitDir) + "/update_boot.out", &out)) {
    fputs(out.c_str(), stdout);
  } else {
    printf("0\n");
  }
  return 0;
}

// Unmounts nothing: it only checks that the last argument is an existing directory below /fs/ and
// answers 32 if not.
int Umount(const std::string& unitDir, int argc, char** argv) {
  const std::string path = argc > 1 ? argv[argc - 1] : "";
  struct stat st;
  if (ShouldFail(unitDir, "umount") || path.compare(0, 4, "/fs/") != 0 || stat(path.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "umount: %s: not mounted\n", path.c_str());
    return 32;
  }
  return 0;
}

}  // namespace

std::string BinDir() { return KORU_UNIT_BIN_DIR; }

// Sets the count rather than adding to it: 0 cancels pending failures, a negative count fails
// every call.
bool FailCalls(const std::string& unitDir, const std::string& command, int count) {
  mkdir(ControlDir(unitDir).c_str(), 0755);
  return WriteText(ControlDir(unitDir) + "/" + command + ".fail", std::to_string(count));
}

// The text is printed as given, so it needs its own newline. Empty text removes the preset, and a
// preset that was not there counts as removed.
bool SetUpdateBootOutput(const std::string& unitDir, const std::string& text) {
  mkdir(ControlDir(unitDir).c_str(), 0755);
  std::string file = ControlDir(unitDir) + "/update_boot.out";
  if (text.empty()) return unlink(file.c_str()) == 0 || errno == ENOENT;
  return WriteText(file, text);
}

std::vector<std::vector<std::string>> Calls(const std::string& unitDir) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(ControlDir(unitDir) + "/calls.log");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> words;
    std::stringstream ss(line);
    std::string w;
    while (std::getline(ss, w, '\t')) words.push_back(w);
    calls.push_back(words);
  }
  return calls;
}

bool WriteImagePayload(const std::string& imagePath, const std::string& payload) {
  // A partition image keeps its size; any other file is made or replaced.
  const bool partition = imagePath.find("/dev/") != std::string::npos;
  int fd = open(imagePath.c_str(), partition ? O_WRONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  uint8_t header[kHeader];
  memcpy(header, kMagic, sizeof(kMagic));
  uint64_t size = payload.size();
  for (int b = 0; b < 8; ++b) header[8 + b] = static_cast<uint8_t>(size >> (8 * b));
  struct stat st;
  // Checked before the first write, so a payload that does not fit leaves the old image whole. A
  // 1024-byte image takes at most 1008 bytes of payload. Size 0 is what a file just made or
  // truncated has.
  bool ok = fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || static_cast<uint64_t>(st.st_size) >= kHeader + size ||
                                     st.st_size == 0);
  ok = ok && pwrite(fd, header, kHeader, 0) == static_cast<ssize_t>(kHeader);
  ok = ok && pwrite(fd, payload.data(), payload.size(), kHeader) == static_cast<ssize_t>(payload.size());
  ok = ok && fsync(fd) == 0;
  // close comes first in the condition so that it runs even when ok is already false.
  return close(fd) == 0 && ok;
}

bool ReadImagePayload(const std::string& imagePath, std::string* payload) {
  int fd = open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t header[kHeader];
  bool ok = pread(fd, header, kHeader, 0) == static_cast<ssize_t>(kHeader) && memcmp(header, kMagic, 8) == 0;
  uint64_t size = 0;
  for (int b = 0; ok && b < 8; ++b) size |= static_cast<uint64_t>(header[8 + b]) << (8 * b);
  struct stat st;
  // Bounds the size from the header before it is used for an allocation.
  ok = ok && fstat(fd, &st) == 0 && size <= static_cast<uint64_t>(st.st_size);
  if (ok) {
    payload->assign(size, '\0');
    ok = pread(fd, &(*payload)[0], size, kHeader) == static_cast<ssize_t>(size);
  }
  close(fd);
  return ok;
}

// Loads the state afresh on each call, so it follows a change of the active partition.
bool ReadActiveApplication(const std::string& unitDir, std::string* payload) {
  mmchost::State state;
  if (!mmchost::Load(mmchost::StateFile(unitDir), &state)) return false;
  return ReadImagePayload(unitDir + state.appsActive, payload);
}

std::string MloImage(const std::string& unitDir) { return unitDir + "/unit/mlo.img"; }

int CommandMain(int argc, char** argv) {
  const char* slash = strrchr(argv[0], '/');
  const std::string name = slash ? slash + 1 : argv[0];
  const std::string unitDir = unit::Dir();
  if (unitDir.empty()) {
    fprintf(stderr, "%s: not inside a simulated unit\n", name.c_str());
    return 1;
  }
  // Logged before the name is checked, so failing and unknown commands show up in Calls too.
  Record(unitDir, argc, argv, name);
  if (name == "update_part") return UpdatePart(unitDir, argc, argv);
  if (name == "update_boot") return UpdateBoot(unitDir, argc, argv);
  if (name == "umount") return Umount(unitDir, argc, argv);
  fprintf(stderr, "%s: unknown stand-in\n", name.c_str());
  return 2;
}

}  // namespace unitcmd
