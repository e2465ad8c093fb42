/*
 * Checks the application's persisted records: their byte layouts and defaults, what the resets
 * clear, and which notification carries which bytes. Init runs on the application's thread, where
 * it creates the records, registers the notifications and subscribes Record, so that publications
 * come back into g_seen. A test changes a record under KORU_PersistLock, calls a publishing
 * function, waits with Settle and then reads g_seen, which is filled from the application's
 * thread. Where the order or count of publications is not enough, the tests read the stored copy
 * or the log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_runner.h"
#include "platform/koru_persist.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_notifications.h"

namespace {

// Publications seen by the application itself, in order: name and bytes.
std::vector<std::pair<std::string, std::vector<uint8_t>>> g_seen;

// The buffer takes its size from the message, so a publication of the wrong length reaches the
// test as a wrong size instead of being cut or padded.
eWexStatus Record(HANDLE h) {
  std::vector<uint8_t> data(WexGetMsgLength(h));
  WexGetMsgData(h, data.data(), static_cast<uint32_t>(data.size()));
  g_seen.emplace_back(WexGetLastNotification(h), data);
  return 0;
}

eWexStatus Init(HANDLE h) {
  KORU_CreatePersistData();
  EXPECT_EQ(0, KORURegisterImmediatePersistence(h));
  // The second value of a row is the record's length in bytes: an id pair is two 32-bit numbers,
  // hence 8. The count 3 passed below has to follow the number of rows.
  const _WexNotificationsList published[] = {
      {KORU_NTFY_LAST_UPDATE_CHECK, 400, 2}, {KORU_NTFY_ZELLP_MIDSID, 8, 2}, {KORU_NTFY_ZELLP_SM_MIDSID, 8, 2}};
  EXPECT_EQ(0, WexNPRegisterNotifications(h, published, 3));
  for (const char* name : {KORU_NTFY_IMM_PERSIST_01, KORU_NTFY_IMM_PERSIST_06, KORU_NTFY_LAST_UPDATE_CHECK,
                           KORU_NTFY_ZELLP_MIDSID, KORU_NTFY_ZELLP_SM_MIDSID})
    WexSubscribeNotificationWithCallback(h, name, Record);
  return 0;
}

// The application "USBUPDT_MID" with its records registered, on a thread.
class App : public testing_support::AppRunner {
 public:
  App() : AppRunner(Init, "USBUPDT_MID") {
    EXPECT_TRUE(Started());
    // g_seen outlives a test. Dropping what an earlier App left, or what arrived during start-up,
    // lets the counts in a test begin at zero.
    g_seen.clear();
  }
  void Settle() { EXPECT_TRUE(Idle()); }
};

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

}  // namespace

TEST(KoruPersist, RecordsHaveTheStoredLayoutsAndDefaults) {
  PersistData p;
  // Read as little-endian 32-bit words, the record opens with 5 and 11; the remaining 208 of its
  // 216 bytes are zero.
  std::vector<uint8_t> golden = {5, 0, 0, 0, 11, 0, 0, 0};
  golden.resize(216, 0);
  EXPECT_EQ(golden, Bytes(&p, sizeof(p)));
  SystemDate d;
  // The year comes first, low byte first: 0x076C is 1900. Month, day and the other fields default
  // to zero.
  EXPECT_EQ((std::vector<uint8_t>{0x6C, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes(&d, sizeof(d)));
  TransSession t;
  InstallSession i;
  // Both session records share this image: 508 bytes, all zero except a 5 in byte 4.
  std::vector<uint8_t> session = {0, 0, 0, 0, 5, 0, 0, 0};
  session.resize(508, 0);
  EXPECT_EQ(session, Bytes(&t, sizeof(t)));
  EXPECT_EQ(session, Bytes(&i, sizeof(i)));
  EXPECT_EQ(0u, g_ZelpIDs.module_id);
  EXPECT_EQ(2u, g_ZelpIDs.server_id);
  EXPECT_EQ(2u, g_ZelpStatusIDs.server_id);
}

TEST(KoruPersist, ResetsClearExactlyTheirRanges) {
  App app;
  struct Case {
    eWexStatus (*reset)();
    size_t from, to;  // zeroed bytes [from, to)
  };
  // The upper bound is exclusive, so the first reset clears 35 bytes (108 to 142) and the second
  // 40 (160 to 199).
  for (const Case& c : {Case{KORU_ResetPersistData, 108, 143}, Case{KORU_ResetCUPersistData, 160, 200}}) {
    {
      KORU_PersistLock lock;
      // With 0xFF everywhere beforehand, a byte cleared outside the range shows up just as a byte
      // missed inside it does.
      memset(static_cast<void*>(Obj_PersistData), 0xFF, sizeof(PersistData));
    }
    g_seen.clear();
    EXPECT_EQ(0, c.reset());
    // This copy is taken after the reset. The publication must equal it, which shows that the
    // record went out with the range already cleared.
    auto bytes = Bytes(Obj_PersistData, sizeof(PersistData));
    for (size_t b = 0; b < bytes.size(); ++b) EXPECT_EQ((b >= c.from && b < c.to) ? 0 : 0xFF, bytes[b]) << b;
    app.Settle();
    ASSERT_EQ(1u, g_seen.size());
    EXPECT_EQ(KORU_NTFY_IMM_PERSIST_01, g_seen[0].first);
    EXPECT_EQ(bytes, g_seen[0].second);
  }
}

TEST(KoruPersist, SystemDatePublishesTheCheckDateFirstAndKeepsTheTriggerFlag) {
  App app;
  {
    KORU_PersistLock lock;
    date = KORU_ClockTime{2025, 12, 31, 23, 59, 58, 0};
    ObjSystem_date->trigger_cons_updt_next_cycle = 1;
  }
  EXPECT_EQ(0, KORU_Write_ImmPersist(KORU_PERSIST_SYSTEM_DATE));
  app.Settle();
  ASSERT_EQ(2u, g_seen.size());
  EXPECT_EQ(KORU_NTFY_LAST_UPDATE_CHECK, g_seen[0].first);
  KORU_LastUpdateCheck check;
  ASSERT_EQ(sizeof(check), g_seen[0].second.size());
  memcpy(&check, g_seen[0].second.data(), sizeof(check));
  EXPECT_STREQ("20251231", check.date);
  EXPECT_STREQ("235958", check.time);
  EXPECT_EQ(KORU_NTFY_IMM_PERSIST_06, g_seen[1].first);
  // 2025 is 0x07E9, stored as E9 07, followed by one byte each for month to second. The 1 in byte
  // 8 is the trigger flag set above, which copying the date into the record must not overwrite.
  EXPECT_EQ((std::vector<uint8_t>{0xE9, 0x07, 12, 31, 23, 59, 58, 0, 1, 0}), g_seen[1].second);
}

TEST(KoruPersist, IgnitionCountTakesTheCurrentCount) {
  App app;
  // The value needs more than 32 bits. Cut to its low 32 bits it would be 573785173, and the three
  // comparisons below would fail.
  boot_count = 0x1122334455ULL;
  EXPECT_EQ(0, KORU_Write_ImmPersist(KORU_PERSIST_IGNITION_COUNT));
  EXPECT_EQ(0x1122334455ULL, g_IgnitionCountAtUpdtChecked);
  EXPECT_TRUE(qflog::Contains("Ignition count Value persisting is 73588229205"));
  uint64_t stored = 0;
  EXPECT_EQ(0, NPSynchronousReadPersistentData("USBUPDT_MID", KORU_NTFY_IGNITION_COUNT, &stored, 8, 1));
  EXPECT_EQ(0x1122334455ULL, stored);
}

TEST(KoruPersist, InvalidTypeAndMissingRecordPublishNothing) {
  qflog::Clear();
  EXPECT_EQ(eKoruStatusFail, KORU_Write_ImmPersist(5));
  EXPECT_TRUE(qflog::Contains("Invalid Notification"));
  EXPECT_EQ(eKoruStatusFail, KORU_Write_ImmPersist(KORU_PERSIST_TRANS_SESSION));  // not created yet
  EXPECT_TRUE(qflog::Contains("Data to be persisted is NULL"));
  EXPECT_FALSE(qflog::Contains("published"));
}

TEST(KoruPersist, EveryFailedPublicationIsReportedToItsCaller) {
  struct Case {
    const char* what;
    std::function<eWexStatus()> publish;
  };
  const Case cases[] = {
      {"record", [] { return KORU_Write_ImmPersist(KORU_PERSIST_DATA); }},
      {"step reset", [] { return KORU_ResetPersistData(); }},
      {"consumer-update reset", [] { return KORU_ResetCUPersistData(); }},
      {"last update check", [] { return KORU_PublishNotification_LastUpdateCheckData(); }},
      {"ZellP pair", [] { return KORU_PublishNotification_ZellPModIDServerID(1); }},
  };
  // Nothing registered with the persistence service: it takes nothing.
  KORU_CreatePersistData();
  for (const Case& c : cases) EXPECT_EQ(eKoruStatusFail, c.publish()) << c.what;
  EXPECT_EQ(eKoruStatusFail, KORU_Write_ImmPersist(5));
  EXPECT_EQ(eKoruStatusFail, KORU_Write_ImmPersist(KORU_PERSIST_TRANS_SESSION));  // not created yet

  // From here the notifications are registered, so the same five calls that were refused above
  // must succeed, and the session record can be written as well.
  App app;
  for (const Case& c : cases) EXPECT_EQ(eKoruStatusOK, c.publish()) << c.what;
  EXPECT_EQ(eKoruStatusOK, KORU_Write_ImmPersist(KORU_PERSIST_TRANS_SESSION));
}

TEST(KoruPersist, OfTwoWritersTheLaterCopyIsStored) {
  App app;
  std::atomic<uint32_t> next{1};
  auto writer = [&] {
    for (int i = 0; i < 100; ++i) {
      {
        KORU_PersistLock lock;
        // Drawing the number and storing it happen under one lock, so the values in the record
        // rise in the order in which they were drawn.
        Obj_PersistData->Prov_Reboot_Retry = next++;
      }
      EXPECT_EQ(eKoruStatusOK, KORU_Write_ImmPersist(KORU_PERSIST_DATA));
    }
  };
  std::thread a(writer), b(writer);
  a.join();
  b.join();
  PersistData stored;
  ASSERT_EQ(0, NPSynchronousReadPersistentData("USBUPDT_MID", KORU_NTFY_IMM_PERSIST_01, &stored, sizeof(stored), 1));
  // Two writers of 100 rounds each draw the numbers 1 to 200, so the stored record must hold 200
  // whichever thread finishes last.
  EXPECT_EQ(200u, stored.Prov_Reboot_Retry);
  // Every publication carried a later copy than the one before it.
  app.Settle();
  uint32_t last = 0;
  size_t inversions = 0;
  for (const auto& seen : g_seen) {
    if (seen.first != KORU_NTFY_IMM_PERSIST_01) continue;
    PersistData p;
    ASSERT_EQ(sizeof(p), seen.second.size());
    memcpy(&p, seen.second.data(), sizeof(p));
    // Equal numbers are allowed: if one thread stores 5 and the other 6 before either publishes,
    // both publications may carry 6. A falling number means that an older copy went out after a
    // newer one.
    if (p.Prov_Reboot_Retry < last) ++inversions;
    last = p.Prov_Reboot_Retry;
  }
  EXPECT_EQ(0u, inversions);
}

TEST(KoruPersist, ConsumerUpdatePendingFlagReportsOnlyAChange) {
  App app;
  koru_set_cu_notcomplete();
  koru_set_cu_notcomplete();
  app.Settle();
  EXPECT_EQ(1, ObjSystem_date->trigger_cons_updt_next_cycle);
  EXPECT_TRUE(qflog::Contains("ObjSystem_date->trigger_cons_updt_next_cycle is already set"));
  ASSERT_EQ(1u, g_seen.size());
  EXPECT_EQ(KORU_NTFY_LAST_UPDATE_CHECK, g_seen[0].first);  // SystemDate itself is not published
  koru_clear_cu_notcomplete();
  koru_clear_cu_notcomplete();
  app.Settle();
  EXPECT_EQ(0, ObjSystem_date->trigger_cons_updt_next_cycle);
  // One publication from setting the flag and one from clearing it; the repeated calls add none.
  EXPECT_EQ(2u, g_seen.size());
  EXPECT_TRUE(qflog::Contains("ObjSystem_date->trigger_cons_updt_next_cycle is already cleared"));
}

TEST(KoruPersist, ZellPPairsArePublishedUnderTheirNames) {
  App app;
  g_ZelpIDs = KORU_ZellPIDs{7, 9};
  g_ZelpStatusIDs = KORU_ZellPIDs{3, 4};
  // Argument 0 selects g_ZelpIDs and 1 selects g_ZelpStatusIDs. The four ids differ, so swapped
  // pairs or swapped fields would show.
  EXPECT_EQ(0, KORU_PublishNotification_ZellPModIDServerID(0));
  EXPECT_EQ(0, KORU_PublishNotification_ZellPModIDServerID(1));
  app.Settle();
  ASSERT_EQ(2u, g_seen.size());
  EXPECT_EQ(KORU_NTFY_ZELLP_MIDSID, g_seen[0].first);
  EXPECT_EQ((std::vector<uint8_t>{7, 0, 0, 0, 9, 0, 0, 0}), g_seen[0].second);
  EXPECT_EQ(KORU_NTFY_ZELLP_SM_MIDSID, g_seen[1].first);
  EXPECT_EQ((std::vector<uint8_t>{3, 0, 0, 0, 4, 0, 0, 0}), g_seen[1].second);
}

TEST(KoruPersist, SecondMapPartFlagIsKeptWithoutPublishing) {
  PersistData p;
  p.set_bstart_2ndPartofMap_flag(1);
  EXPECT_EQ(1, p.get_bstart_2ndPartofMap_flag());
  EXPECT_TRUE(qflog::Contains("bstart_2ndPartofMap flag is set to  1"));
  EXPECT_TRUE(qflog::Contains("bstart_2ndPartofMap flag is 1"));
}
