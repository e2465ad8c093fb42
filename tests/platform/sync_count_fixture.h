// A test fixture for code that flushes the file systems: every flush is
// counted instead of run (testing_support::TestEnv), and the log starts
// empty.
#pragma once

#include <gtest/gtest.h>

#include "koru_test_env.h"
#include "wex/qf_log.h"

namespace sync_count {

class SyncCountingTest : public ::testing::Test {
 protected:
  void SetUp() override { qflog::Clear(); }
  // Flushes since the start of the test or the last ResetSyncs.
  static int Syncs() { return testing_support::TestEnv::Syncs(); }
  static void ResetSyncs() { testing_support::TestEnv::Clear(); }

  testing_support::TestEnv env;
};

}  // namespace sync_count
