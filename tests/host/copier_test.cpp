#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fence.h"
#include "wex/wex_utils.h"

// A copy reading from a source that keeps producing is ended by a stop
// request from another thread, and reports failure.
TEST(FileCopier, StopRequestFromAnotherThreadEndsTheCopy) {
  signal(SIGPIPE, SIG_IGN);  // the feeder outlives the reader
  ASSERT_EQ(0, mkfifo("/tmp/endless", 0644));
  std::atomic<bool> feeding{true};
  // Once more than a pipe's buffer has gone in, the copy is reading.
  testing_support::Fence copying;
  std::thread feeder([&] {
    int fd = open("/tmp/endless", O_WRONLY);
    char block[4096] = {};
    for (int blocks = 1; feeding && write(fd, block, sizeof(block)) > 0; ++blocks) {
      if (blocks == 64) copying.Set();
    }
    close(fd);
  });
  QFFileCopier copier;
  std::atomic<bool> result{true};
  std::thread copy([&] { result = copier.copy("/tmp/endless", "/tmp/copy.bin", 0); });
  EXPECT_TRUE(copying.Wait());
  copier.stopRequest();
  copy.join();
  feeding = false;
  feeder.join();
  EXPECT_FALSE(result);
}
