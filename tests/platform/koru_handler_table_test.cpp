// The one rule of attaching a thread's handler tables: every table is
// attached, each failure is logged by the caller's line, and the result says
// whether one failed.
#include "platform/koru_handler_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app_runner.h"
#include "koru/koru_types.h"
#include "koru_test_env.h"
#include "send_and_wait.h"
#include "wex/wex_host.h"

namespace {

std::atomic<int> g_handled{0};
std::vector<std::string> g_failed;

eWexStatus Handle(HANDLE) {
  ++g_handled;
  return 0;
}

const _WexProtocolCallbackHandler kGood[] = {{0x100, Handle}};
const _WexProtocolCallbackHandler kBroken[] = {{0x100, nullptr}};  // refused by the dispatcher
const KORU_HandlerTable kTables[] = {
    KORU_CallbackTable("FIRST", "first", kGood),
    KORU_CallbackTable("BROKEN", "broken", kBroken),
    KORU_CallbackTable("LAST", "last", kGood),
    KORU_CallbackTable("TABLE_APP", "own", kGood),
};

std::atomic<eWexStatus> g_attached{0};
eWexStatus Init(HANDLE hApp) {
  g_attached = KORU_AttachHandlerTables(hApp, kTables, [](const KORU_HandlerTable& t, eWexStatus) {
    g_failed.push_back(t.name);
  });
  return 0;
}

TEST(KoruHandlerTable, AFailedTableIsLoggedAndTheOthersAreStillAttached) {
  testing_support::TestEnv env;
  testing_support::AppRunner app(Init, "TABLE_APP");
  ASSERT_TRUE(app.Started());
  EXPECT_EQ(eKoruStatusFail, g_attached.load());
  EXPECT_EQ(std::vector<std::string>{"broken"}, g_failed);
  testing_support::SendAndWait("TABLE_APP", "FIRST", 0x100);
  testing_support::SendAndWait("TABLE_APP", "LAST", 0x100);
  testing_support::SendAndWait("TABLE_APP", "TABLE_APP", 0x100);
  EXPECT_EQ(3, g_handled.load());
  // The stop detaches the thread's own table only.
  ASSERT_TRUE(wexhost::RunOn("TABLE_APP", [](HANDLE h) { EXPECT_EQ(0, KORU_DetachOwnTable(h)); }));
  testing_support::SendAndWait("TABLE_APP", "TABLE_APP", 0x100);
  EXPECT_EQ(3, g_handled.load());
  testing_support::SendAndWait("TABLE_APP", "LAST", 0x100);
  EXPECT_EQ(4, g_handled.load());
}

}  // namespace
