// The files the client keeps of an answer (the cloud's answer to a post,
// the factory's bill of materials) are flushed once the transfer has
// ended; a flush that fails leaves a file that a power loss may take, so
// the transfer fails. The fault comes from an interposer of fdatasync in
// this test program: it fails with EIO for descriptors of the one armed
// file and hands every other call on unchanged.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>

#include "fake_http_server.h"
#include "network/koru_download_manager.h"
#include "network_test_support.h"
#include "platform/koru_globals.h"  // json_msg
#include "wex/qf_log.h"

namespace {

std::atomic<bool> faultArmed{false};
std::mutex faultMutex;
std::string faultPath;  // the file whose flushes fail
int faultCount = 0;

bool IsFailingFile(int fd) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(faultPath.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Arms the fault for one file and takes it off again.
class FailingFlush {
 public:
  explicit FailingFlush(const std::string& path) {
    std::lock_guard<std::mutex> lock(faultMutex);
    faultPath = path;
    faultCount = 0;
    faultArmed = true;
  }
  ~FailingFlush() { faultArmed = false; }
  static int Failed() {
    std::lock_guard<std::mutex> lock(faultMutex);
    return faultCount;
  }
};

}  // namespace

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  if (faultArmed) {
    std::lock_guard<std::mutex> lock(faultMutex);
    if (IsFailingFile(fd)) {
      ++faultCount;
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

namespace {

class AnswerFlushFault : public nettest::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    ASSERT_TRUE(m_server.Start());
    qflog::EnableAllZones();
    qflog::Clear();
  }
  void TearDown() override {
    m_server.Stop();
    json_msg.clear();
    DownloadFixture::TearDown();
  }

  fakehttp::Server m_server;
};

// Each answer arrives whole; only its file's flush fails. The transfer
// fails as a write error with one line naming the file, and is not tried
// again.
TEST_F(AnswerFlushFault, AFailedFlushOfAnAnswerFileFailsTheTransfer) {
  struct Case {
    const char* name;
    const char* file;
    const char* path;  // on the server
    std::function<int32_t(Zell9DownLoadManager&, const std::string&, const char*)> transfer;
  };
  const Case cases[] = {
      {"the cloud's answer to the post", "/fs/images/koru_cache/ODL", "/cu",
       [](Zell9DownLoadManager& dm, const std::string& url, const char* file) {
         return dm.Zell9DM_WiFi_Consumer_Update(url.c_str(), file);
       }},
      {"the bill of materials", "/fs/images/koru_cache/Prov_BOM.lst", "/getswlist.aspx",
       [](Zell9DownLoadManager& dm, const std::string& url, const char* file) {
         return dm.Zell9DM_WiFiProv_BOM(url.c_str(), file);
       }},
  };
  json_msg = "{\"data\":[\"x\"]}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qflog::Clear();
    fakehttp::Reply answer;
    answer.body = "[ZELLMk] an answer";
    m_server.AddReplies(c.path, {answer, answer});
    const size_t before = m_server.RequestCount();
    Zell9DownLoadManager dm;
    int32_t rc = 0;
    {
      FailingFlush fault(c.file);
      rc = c.transfer(dm, m_server.Url(c.path), c.file);
      EXPECT_EQ(1, FailingFlush::Failed());
    }
    EXPECT_EQ(CURLE_WRITE_ERROR, rc);
    EXPECT_EQ(before + 1, m_server.RequestCount());
    EXPECT_EQ(1u, qflog::Count(std::string("Couldn't make ") + c.file + " durable"));
    // Without the fault the same answer is a success.
    EXPECT_EQ(0, c.transfer(dm, m_server.Url(c.path), c.file));
  }
}

}  // namespace
