// Sends one message to a thread's queue under a sender name of the test's
// choosing, and waits until that thread has handled it and everything it
// posted to itself (wexhost::WaitIdle). The test fails at once when the
// queue does not exist, the message is not taken, or the thread stays busy.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "wex/wex_framework.h"
#include "wex/wex_host.h"

namespace testing_support {

inline void SendAndWait(const char* thread, const char* sender, uint32_t cmd, const void* data = nullptr,
                        uint32_t length = 0) {
  HANDLE s = McOpenSender(thread);
  ASSERT_NE(nullptr, s) << thread;
  const eWexStatus sent = McSend(s, sender, cmd, length, data);
  McClose(s);
  ASSERT_EQ(0, sent) << sender << " to " << thread << ": " << cmd;
  ASSERT_TRUE(wexhost::WaitIdle(thread)) << thread;
}

}  // namespace testing_support
