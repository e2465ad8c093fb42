// A test fixture for code that flushes the file systems: every flush is
// counted in `g_syncs` instead of run, and the log starts empty.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "platform/koru_command.h"
#include "wex/qf_log.h"

namespace sync_count {

inline std::atomic<int> g_syncs{0};

inline void CountSync() { ++g_syncs; }

class SyncCountingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_syncs = 0;
    KORU_SetSyncHook(&CountSync);
    qflog::Clear();
  }
  void TearDown() override { KORU_SetSyncHook(nullptr); }
};

}  // namespace sync_count
