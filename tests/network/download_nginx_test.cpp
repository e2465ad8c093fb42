// The HTTP client against a real nginx: resume, 206, 416 and HEAD as the
// servers integrators put packages on answer them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "formats/koru_hash.h"
#include "network/koru_download_manager.h"
#include "network_test_support.h"
#include "nginx_server.h"

using nettest::Pattern;
using nettest::ReadFile;
using nettest::WriteFile;

namespace {

// m_file is the original that nginx serves and m_dest the copy the client makes. The tests compare
// the two and then read nginx's own log for the status, range and byte count it answered with.
class NginxDownload : public nettest::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    std::string error;
    ASSERT_TRUE(m_nginx.Start(&error)) << error;
    m_file = m_nginx.Root() + "/pkg.tar.gz";
    WriteFile(m_file, m_source);
    // nginx may serve files from a worker under another user, so the package must be readable by
    // everyone whatever the umask.
    chmod(m_file.c_str(), 0644);
  }
  void TearDown() override {
    m_nginx.Stop();
    DownloadFixture::TearDown();
  }
  int32_t Download(const std::string& name = "/pkg.tar.gz") {
    Zell9DownLoadManager dm;
    return dm.Zell9DMFileDownLoad(m_nginx.Url(name).c_str(), m_dest.c_str());
  }

  fakehttp::NginxServer m_nginx;
  std::string m_file;
  const std::string m_source = Pattern(5 * 1024 * 1024 + 333, 7);
};

TEST_F(NginxDownload, FreshDownloadHasTheSourcesHash) {
  EXPECT_EQ(0, Download());
  const std::string hash = KORU_Calculate_Hash_Value(m_dest.c_str());
  // Two hashes that both came back empty would pass the comparison below without proving anything.
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(KORU_Calculate_Hash_Value(m_file.c_str()), hash);
  // nginx logs a request after it has finished it, so the client can return before the entry is
  // there; reading the log without waiting would be a race.
  ASSERT_TRUE(m_nginx.WaitForEntries(1));
  auto log = m_nginx.Entries();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(200, log[0].status);
  EXPECT_EQ("", log[0].range);
}

TEST_F(NginxDownload, PartialFileIsResumedWith206) {
  const size_t k = 2 * 1024 * 1024 + 5;
  WriteFile(m_dest, m_source.substr(0, k));
  EXPECT_EQ(0, Download());
  EXPECT_TRUE(ReadFile(m_dest) == m_source);
  ASSERT_TRUE(m_nginx.WaitForEntries(1));
  auto log = m_nginx.Entries();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(206, log[0].status);
  EXPECT_EQ("bytes=" + std::to_string(k) + "-", log[0].range);
  // 5243213 - 2097157 = 3146056 bytes: only the missing part was sent, so the first part was not
  // fetched again.
  EXPECT_EQ(m_source.size() - k, log[0].bytes);
}

TEST_F(NginxDownload, CompleteFileGets416AndStaysAsItIs) {
  WriteFile(m_dest, m_source);
  const std::string before = KORU_Calculate_Hash_Value(m_dest.c_str());
  EXPECT_EQ(0, Download());
  EXPECT_EQ(before, KORU_Calculate_Hash_Value(m_dest.c_str()));
  EXPECT_EQ(m_source.size(), ReadFile(m_dest).size());
  ASSERT_TRUE(m_nginx.WaitForEntries(2));
  auto log = m_nginx.Entries();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("GET", log[0].method);
  EXPECT_EQ(416, log[0].status);
  EXPECT_EQ("HEAD", log[1].method);
  EXPECT_EQ(200, log[1].status);
}

// A 404 says nothing about the bytes already held, so they stay. One log entry shows it was not
// retried, though two tries are configured.
TEST_F(NginxDownload, MissingPackageFailsAndLeavesThePartialFile) {
  const std::string partial = m_source.substr(0, 4096);
  WriteFile(m_dest, partial);
  EXPECT_EQ(-1, Download("/absent.tar.gz"));
  EXPECT_TRUE(ReadFile(m_dest) == partial);
  ASSERT_TRUE(m_nginx.WaitForEntries(1));
  auto log = m_nginx.Entries();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(404, log[0].status);
}

TEST_F(NginxDownload, SizeOfAPackageBeyond4GiB) {
  // Sparse: the size matters, not the bytes.
  const off_t size = (off_t{4} << 30) + 12345;
  const std::string big = m_nginx.Root() + "/map.img";
  WriteFile(big, "");
  ASSERT_EQ(0, truncate(big.c_str(), size));
  chmod(big.c_str(), 0644);
  Zell9DownLoadManager dm;
  // The size is 4294979641. Cut to 32 bits it would read 12345; a double holds whole numbers
  // exactly up to 2^53, so equality is a fair test.
  EXPECT_EQ(static_cast<double>(size), dm.Zell9DMFileGetFileSize(m_nginx.Url("/map.img").c_str()));
}

}  // namespace
