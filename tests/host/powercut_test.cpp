// The power-cut injector against a small ignition (programs/powercut_driver)
// that makes the service's durable patterns: the count is exact, and a cut
// at any step followed by the rollback leaves exactly what was made durable
// before it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "preload_path.h"
#include "unit/sim_unit.h"

namespace {

const std::string kBin = KORU_BINARY_DIR;
const std::string kPreload = kBin + "/host/libkoru_powercut.so";
const std::string kTool = kBin + "/host/koru_powercut";
const std::string kDriver = kBin + "/tests/powercut_driver";
constexpr int kSteps = 14;  // durable steps of one driver run
constexpr off_t kImageAt = 1 << 20;

std::string Journal() { return unit::StatePath("powercut"); }

// Runs argv with `env` added; returns the wait status.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          std::string* out = nullptr) {
  int pipefd[2];
  if (out && pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) putenv(strdup(e.c_str()));
    if (out) {
      dup2(pipefd[1], 1);
      close(pipefd[0]);
      close(pipefd[1]);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (out) {
    close(pipefd[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// One ignition of the driver with the injector; `at` 0 only counts.
int Ignition(unsigned at, const std::string& scenario = "") {
  std::vector<std::string> env = {"LD_PRELOAD=" + testing_support::PreloadPath(kPreload), "KORU_POWERCUT_JOURNAL=" + Journal(),
                                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  if (at) env.push_back("KORU_POWERCUT_AT=" + std::to_string(at));
  std::vector<std::string> argv = {kDriver};
  if (!scenario.empty()) argv.push_back(scenario);
  return Spawn(argv, env);
}

bool Tool(const std::string& cmd, std::string* out = nullptr) {
  int status = Spawn({kTool, cmd, Journal()}, {}, out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned long Count() {
  std::string out;
  EXPECT_TRUE(Tool("count", &out));
  return std::stoul(out.empty() ? "0" : out);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ImageRegion() {
  int fd = open("/dev/hd0", O_RDONLY);
  std::string region(8192, '\0');
  EXPECT_EQ(8192, pread(fd, &region[0], region.size(), kImageAt));
  close(fd);
  return region;
}

// Names under `dir`, recursively ("a", "a/b"), hidden ones included.
void ListInto(const std::string& dir, const std::string& prefix, std::set<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names->insert(prefix + n);
    struct stat st;
    if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      ListInto(dir + "/" + n, prefix + n + "/", names);
  }
  closedir(d);
}
std::set<std::string> List(const std::string& dir) {
  std::set<std::string> names;
  ListInto(dir, "", &names);
  return names;
}

// The unit as the driver finds it, every file durable.
void Prepare() {
  ASSERT_EQ(0, system("rm -rf /fs/rwdata/* /fs/images/* /fs/sd/* /tmp/pkgsrc"));
  WriteFile("/fs/rwdata/rec", "v0");
  WriteFile("/fs/rwdata/gone", "doomed");
  WriteFile("/fs/rwdata/over", "old");
  ASSERT_EQ(0, system("mkdir -p /fs/images/old_tree/a /tmp/pkgsrc/pkg/sub"));
  WriteFile("/fs/images/old_tree/a/b.txt", "tree");
  WriteFile("/tmp/pkgsrc/pkg/f1", "one");
  WriteFile("/tmp/pkgsrc/pkg/sub/f2", "two");
  ASSERT_EQ(0, system("tar -cf /fs/sd/pkg.tar -C /tmp/pkgsrc pkg"));
  int fd = open("/dev/hd0", O_WRONLY);
  std::string a(8192, 'A');
  ASSERT_EQ(8192, pwrite(fd, a.data(), a.size(), kImageAt));
  close(fd);
}

// What survives a cut at step `k` (k > kSteps: a cut right after the run).
struct Expected {
  std::set<std::string> rwdata, images;
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  std::string image;
};

Expected Survivors(int k) {
  Expected e;
  e.rwdata = {"rec", "over"};
  if (k <= 10) e.rwdata.insert("gone");
  e.files.push_back({"/fs/rwdata/rec", k <= 3 ? "v0" : "v1-record"});
  e.files.push_back({"/fs/rwdata/over", k <= 10 ? "old" : "new"});
  if (k <= 10) e.files.push_back({"/fs/rwdata/gone", "doomed"});
  if (k <= 13) {
    e.images = {"old_tree", "old_tree/a", "old_tree/a/b.txt"};
    e.files.push_back({"/fs/images/old_tree/a/b.txt", "tree"});
  }
  if (k >= 5) {
    e.images.insert("dl.bin");
    const char* blocks[] = {"", "block1\n", "block1\nblock2\n", "block1\nblock2\nblock3\n"};
    e.files.push_back({"/fs/images/dl.bin", blocks[k == 5 ? 0 : k == 6 ? 1 : k <= 13 ? 2 : 3]});
  }
  if (k >= 12) e.images.insert("newdir");
  if (k >= 14) {
    e.images.insert({"newdir/file", "pkg", "pkg/f1.moved", "pkg/sub", "pkg/sub/f2"});
    e.files.push_back({"/fs/images/newdir/file", "x"});
    e.files.push_back({"/fs/images/pkg/f1.moved", "one"});
    e.files.push_back({"/fs/images/pkg/sub/f2", "two"});
  }
  e.image = k <= 7    ? std::string(8192, 'A')
            : k <= 13 ? std::string(8192, 'B')
                      : std::string(2048, 'B') + std::string(4096, 'C') + std::string(2048, 'B');
  return e;
}

void ExpectState(const Expected& e) {
  EXPECT_EQ(e.rwdata, List("/fs/rwdata"));
  EXPECT_EQ(e.images, List("/fs/images"));
  for (const auto& f : e.files) EXPECT_EQ(f.second, ReadFile(f.first).value_or("<absent>")) << f.first;
  EXPECT_TRUE(e.image == ImageRegion()) << "image region";
  // The stash is gone with the journal's undo data.
  std::set<std::string> top = List("/fs");
  EXPECT_EQ(0u, top.count(".koru_powercut"));
  EXPECT_TRUE(List(Journal() + "/stash").empty());
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

// Without a cut the injector only counts: the steps of the driver and of its
// grandchild, and every change stays as made.
TEST(PowerCut, CountsEveryDurableStepOfTheIgnitionAndItsChildren) {
  Prepare();
  int status = Ignition(0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(static_cast<unsigned long>(kSteps), Count());
  EXPECT_EQ("v2-longer-than-before", ReadFile("/fs/rwdata/rec").value_or(""));
  EXPECT_EQ((std::set<std::string>{"rec", "over2"}), List("/fs/rwdata"));
  EXPECT_EQ("new+appended", ReadFile("/fs/rwdata/over2").value_or(""));
  EXPECT_EQ("block1\nblock2\nblock3\ntail\n", ReadFile("/fs/images/dl.bin").value_or(""));
  EXPECT_EQ(0u, List("/fs").count(".koru_powercut"));
  // Counting alone keeps no undo data.
  EXPECT_EQ(0u, FileSize(Journal() + "/log"));
}

// Cut at every step in turn, then a cut right after the last: after the
// rollback the files hold what was fsynced and nothing newer, and undurable
// creations, removals and renames are undone.
TEST(PowerCut, EveryCutLeavesExactlyTheDurableState) {
  for (int k = 1; k <= kSteps + 1; ++k) {
    SCOPED_TRACE("cut at step " + std::to_string(k));
    Prepare();
    int status = Ignition(static_cast<unsigned>(k <= kSteps ? k : 100));
    if (k <= kSteps) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      // The undo data is the bytes overwritten, not the 15 GB image.
      EXPECT_LT(FileSize(Journal() + "/log"), 64u * 1024);
    }
    EXPECT_EQ(static_cast<unsigned long>(std::min(k, kSteps)), Count());
    ASSERT_TRUE(Tool("rollback"));
    ExpectState(Survivors(k));
    EXPECT_EQ(0u, Count());
  }
}

// A clean end of an ignition makes everything durable and keeps the count:
// the next ignition with the same journal is cut at the running count.
TEST(PowerCut, CommitKeepsTheCountForTheNextIgnition) {
  Prepare();
  int status = Ignition(kSteps + 6);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(Tool("commit"));
  EXPECT_EQ(static_cast<unsigned long>(kSteps), Count());
  EXPECT_EQ("v2-longer-than-before", ReadFile("/fs/rwdata/rec").value_or(""));
  EXPECT_EQ(0u, List("/fs").count(".koru_powercut"));

  Prepare();
  status = Ignition(kSteps + 6);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(static_cast<unsigned long>(kSteps + 6), Count());
  ASSERT_TRUE(Tool("rollback"));
  ExpectState(Survivors(6));
}

// A folder's changes follow it through a durable rename: a name made in it
// before the rename, never made durable, is gone from its new place; the
// folder's fsync under its new name makes them durable.
TEST(PowerCut, FolderChangesFollowTheFolderThroughARename) {
  const std::vector<std::set<std::string>> survivors = {
      {},                                      // cut at 1: the folder never durable
      {},                                      // 2
      {"stage"},                               // 3: folder durable, not the name "a"
      {"stage"},                               // 4: rename undone
      {"final"},                               // 5: rename durable, "a" still not
      {"final"},                               // 6: "b" not either
      {"final", "final/a", "final/b"},         // after the last step
  };
  for (size_t k = 1; k <= survivors.size(); ++k) {
    SCOPED_TRACE("cut at step " + std::to_string(k));
    ASSERT_EQ(0, system("rm -rf /fs/images/*"));
    int status = Ignition(k < survivors.size() ? static_cast<unsigned>(k) : 100, "folders");
    EXPECT_EQ(k < survivors.size(), WIFSIGNALED(status)) << status;
    ASSERT_TRUE(Tool("rollback"));
    EXPECT_EQ(survivors[k - 1], List("/fs/images"));
    if (k == survivors.size()) {
      EXPECT_EQ("A", ReadFile("/fs/images/final/a").value_or(""));
      EXPECT_EQ("B", ReadFile("/fs/images/final/b").value_or(""));
    }
  }
}
