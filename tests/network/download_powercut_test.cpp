// Power cuts during a package download against a real nginx: the download
// runs as its own ignition under the power-cut injector, is cut at one of
// its durable steps (flushes made beside the transfer), the files are
// rolled back to what the cut left, no more than the stated bound of what
// had been received is lost, and a new call resumes from exactly what had
// been made durable.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "network_test_support.h"
#include "nginx_server.h"
#include "preload_path.h"
#include "unit/sim_unit.h"

extern char** environ;

using nettest::Exists;
using nettest::Pattern;
using nettest::ReadFile;
using nettest::WriteFile;

namespace {

const std::string kBuild = KORU_BINARY_DIR;
const std::string kFetch = kBuild + "/koru_fetch";
const std::string kPreload = kBuild + "/host/libkoru_powercut.so";
const std::string kPowercut = kBuild + "/host/koru_powercut";

// Runs a program with extra environment entries; its exit status as the
// shell reports it (128 + signal), and its standard output.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out = nullptr) {
  std::vector<std::string> added = env;
  // Sanitized programs find the preload ahead of their runtime.
  added.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
  // An inherited variable of the same name would be found first: it goes.
  auto overridden = [&](const char* entry) {
    for (const auto& a : added) {
      size_t eq = a.find('=');
      if (strncmp(entry, a.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) envs.emplace_back(*e);
  envs.insert(envs.end(), added.begin(), added.end());
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return -1;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DownloadPowerCut : public nettest::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    std::string error;
    ASSERT_TRUE(m_nginx.Start(&error)) << error;
    WriteFile(m_nginx.Root() + "/pkg.tar.gz", m_source);
    chmod((m_nginx.Root() + "/pkg.tar.gz").c_str(), 0644);
    m_journal = unit::StatePath("powercut");
  }
  void TearDown() override {
    m_nginx.Stop();
    DownloadFixture::TearDown();
  }
  // One ignition of the download, cut at step `at` (0: only counted).
  int Ignition(int at) {
    return RunProgram({kFetch, m_nginx.Url("/pkg.tar.gz"), m_dest},
               {"LD_PRELOAD=" + testing_support::PreloadPath(kPreload), "KORU_POWERCUT_JOURNAL=" + m_journal,
                "KORU_POWERCUT_AT=" + std::to_string(at)});
  }
  int Steps() {
    std::string out;
    EXPECT_EQ(0, RunProgram({kPowercut, "count", m_journal}, {}, &out));
    return atoi(out.c_str());
  }
  void Rollback() { ASSERT_EQ(0, RunProgram({kPowercut, "rollback", m_journal}, {})); }

  fakehttp::NginxServer m_nginx;
  std::string m_journal;
  // Five times the bound and a part: the flushes fall within the transfer.
  const std::string m_source = Pattern(5 * KORU_DM_DURABLE_LAG + 1000, 3);
};

TEST_F(DownloadPowerCut, NextCallResumesFromWhatWasMadeDurable) {
  ASSERT_EQ(0, Ignition(0));
  const int steps = Steps();
  Rollback();
  // The folder's flush, then flushes beside the transfer: each makes at
  // most the bound durable, so there are at least this many. How many more
  // depends on how the flushing thread and the receive meet.
  const int fewest = 1 + static_cast<int>((m_source.size() + KORU_DM_DURABLE_LAG - 1) / KORU_DM_DURABLE_LAG);
  ASSERT_GE(steps, fewest);

  for (int at : {1, 2, fewest / 2 + 1, fewest}) {
    SCOPED_TRACE("cut at step " + std::to_string(at) + " (a run without a cut made " + std::to_string(steps) + ")");
    unlink(m_dest.c_str());
    EXPECT_EQ(128 + SIGKILL, Ignition(at));
    // What the download had received and written when the power went.
    struct stat st;
    const size_t received = stat(m_dest.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    Rollback();

    const bool present = Exists(m_dest);
    const std::string durable = present ? ReadFile(m_dest) : "";
    EXPECT_EQ(at > 1, present) << "the file's name is made durable at its creation";
    EXPECT_LT(durable.size(), m_source.size());
    EXPECT_TRUE(durable == m_source.substr(0, durable.size()));
    EXPECT_LE(durable.size(), received);
    EXPECT_LE(received - durable.size(), KORU_DM_DURABLE_LAG) << "a cut loses at most the stated bound";

    const size_t before = m_nginx.Entries().size();
    EXPECT_EQ(0, RunProgram({kFetch, m_nginx.Url("/pkg.tar.gz"), m_dest}, {}));
    ASSERT_TRUE(m_nginx.WaitForEntries(before + 1));
    const auto log = m_nginx.Entries();
    ASSERT_EQ(before + 1, log.size());
    EXPECT_EQ(durable.empty() ? "" : "bytes=" + std::to_string(durable.size()) + "-", log.back().range);
    EXPECT_EQ(durable.empty() ? 200 : 206, log.back().status);
    EXPECT_TRUE(ReadFile(m_dest) == m_source);
  }
}

}  // namespace
