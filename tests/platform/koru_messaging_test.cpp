/*
 * Checks the two ways of sending a message: by module id through a shared table of queue handles,
 * and by queue name with a handle opened for that one send. A table row starts empty, is opened by
 * the first send or by KORU_OpenMcHandle, is reused afterwards, and is emptied by
 * KORU_CloseMcHandle. FakePeer plays the receivers, and the log shows whether a send had to open
 * its row first.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "platform/koru_messaging.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"

using testing_support::FakePeer;

namespace {
}  // namespace

TEST(KoruMessaging, ModuleTableHasTheTenQueuesInOrder) {
  const std::vector<std::string> names = {"PowerManager", "HMI_MID",       "USBUPDT_MID", "BT_MID",
                                          "MediaService", "WIFI_MID",      "XelWayService", "UTIL_MID",
                                          "NAV_FRAMEWORK_IF", "VCA_MGR_QUEUE"};
  for (int i = 0; i < 10; ++i) {
    // Id and row index have to agree, since the tests and the senders address rows by module id. A
    // new queue in the middle would shift the ids after it.
    EXPECT_EQ(i, gstKORU_MsgQhandles[i].module_id);
    EXPECT_EQ(names[i], gstKORU_MsgQhandles[i].queue_name);
    EXPECT_EQ(nullptr, gstKORU_MsgQhandles[i].handle);
  }
}

TEST(KoruMessaging, ModuleSendReopensAnEmptyRowOnceAndPassesPayloadUnchanged) {
  FakePeer hmi("HMI_MID");
  qflog::Clear();
  const uint8_t payload[3] = {1, 2, 3};
  EXPECT_EQ(0, KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, 0xD1, sizeof(payload), payload));
  EXPECT_EQ(0, KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, 0xB8, 0, nullptr));
  ASSERT_TRUE(hmi.WaitFor(0xB8));
  auto msgs = hmi.Messages();
  ASSERT_EQ(2u, msgs.size());
  EXPECT_EQ("USBUPDT_MID", msgs[0].source);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), msgs[0].data);
  EXPECT_TRUE(msgs[1].data.empty());
  // Two sends but one message: the first opens the row and the second reuses it. The log line
  // below shows the command in decimal, 0xD1 being 209.
  EXPECT_EQ(1u, qflog::Count("HMI_MID MsgQHnld is NULL !! Init is not proper"));
  EXPECT_TRUE(qflog::Contains("Sending msg (209) from USBUPDT_MID to 1"));
}

TEST(KoruMessaging, ModuleSendRefusesUnknownIdsAndMissingQueues) {
  FakePeer pm("PowerManager");
  // The valid ids are 0 to 9, so 10 is the first one past the table.
  for (int32_t id : {10, -1, 1000}) EXPECT_NE(0, KORU_SendMcMsg(id, KORU_APP_NAME, 0xF301, 0, nullptr)) << id;
  // No "BT_MID" queue exists: the row stays empty and nothing is sent.
  EXPECT_NE(0, KORU_SendMcMsg(KORU_MOD_BT, KORU_APP_NAME, 0xABE0, 0, nullptr));
  EXPECT_EQ(nullptr, gstKORU_MsgQhandles[KORU_MOD_BT].handle);
  EXPECT_EQ(0, KORU_SendMcMsg(KORU_MOD_POWER_MANAGER, KORU_APP_NAME, 0xF301, 0, nullptr));
  ASSERT_TRUE(pm.WaitFor(0xF301));
  // Only the valid send arrived, so none of the refused ones was diverted to row 0.
  EXPECT_EQ(1u, pm.Messages().size());
}

TEST(KoruMessaging, RefusedSendPassesTheFrameworkStatusOn) {
  FakePeer pm("PowerManager");
  EXPECT_EQ(0, KORU_OpenMcHandle());
  const std::string longName(80, 'x');  // longer than any sender name the framework takes
  eWexStatus st = KORU_SendMcMsg(KORU_MOD_POWER_MANAGER, longName.c_str(), 0xF301, 0, nullptr);
  EXPECT_NE(0, st);
  // -2 is the answer when a queue cannot be opened. Any other non-zero value here comes from the
  // framework, and both ways of sending must return it unchanged.
  EXPECT_NE(-2, st);
  EXPECT_TRUE(qflog::Contains("Error(" + std::to_string(st) + ") sending msg (62209) to 0"));
  EXPECT_EQ(st, KORU_SendMessageToQueue("PowerManager", longName.c_str(), 0xF301, 0, nullptr));
}

TEST(KoruMessaging, OpenOpensEveryExistingQueueAndCloseEmptiesTheRows) {
  FakePeer pm("PowerManager"), wifi("WIFI_MID");
  EXPECT_EQ(0, KORU_OpenMcHandle());
  EXPECT_NE(nullptr, gstKORU_MsgQhandles[KORU_MOD_POWER_MANAGER].handle);
  EXPECT_NE(nullptr, gstKORU_MsgQhandles[KORU_MOD_WIFI].handle);
  // A missing queue does not make the opening fail: the result above is 0 and this row just stays
  // empty.
  EXPECT_EQ(nullptr, gstKORU_MsgQhandles[KORU_MOD_HMI].handle);
  qflog::Clear();
  EXPECT_EQ(0, KORU_SendMcMsg(KORU_MOD_WIFI, KORU_APP_NAME, 0x2017, 0, nullptr));
  EXPECT_FALSE(qflog::Contains("MsgQHnld is NULL"));
  EXPECT_EQ(0, KORU_CloseMcHandle());
  for (const auto& row : gstKORU_MsgQhandles) EXPECT_EQ(nullptr, row.handle);
  // Closing is not final; the next send opens the row again.
  EXPECT_EQ(0, KORU_SendMcMsg(KORU_MOD_WIFI, KORU_APP_NAME, 0x2017, 0, nullptr));
  ASSERT_TRUE(wifi.WaitFor(0x2017, 2));
}

TEST(KoruMessaging, ConcurrentFirstSendsOpenOneHandleAndDeliverEverything) {
  FakePeer nav("NAV_FRAMEWORK_IF");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(0, KORU_SendMcMsg(KORU_MOD_NAV, KORU_APP_NAME, 0x7500, 0, nullptr));
    });
  for (auto& t : threads) t.join();
  // 8 threads times 50 sends make 400 messages. The single log line below shows that the threads
  // racing for the empty row opened it once, not once per thread.
  ASSERT_TRUE(nav.WaitFor(0x7500, 400));
  EXPECT_EQ(1u, qflog::Count("NAV_FRAMEWORK_IF MsgQHnld is NULL"));
}

TEST(KoruMessaging, SendToQueueOpensSendsAndCloses) {
  FakePeer mgr("KoruMgrThread");
  qflog::Clear();
  EXPECT_EQ(-2, KORU_SendMessageToQueue("NoSuchQueue", KORU_APP_NAME, 0x709, 0, nullptr));
  EXPECT_TRUE(qflog::Contains("Failed to open Destination Queue NoSuchQueue"));
  EXPECT_EQ(0, KORU_SendMessageToQueue("KoruMgrThread", "InstallThread", 0x70C, 0, nullptr));
  ASSERT_TRUE(mgr.WaitFor(0x70C));
  // 0x70C is printed in decimal as 1804.
  EXPECT_TRUE(qflog::Contains("Sending msg (1804) from InstallThread to queue KoruMgrThread"));
  EXPECT_EQ(1u, mgr.Messages().size());
  EXPECT_TRUE(mgr.Messages()[0].data.empty());
}

TEST(KoruMessaging, ManagerEventSendsItsEightBytesUnderItsCommandId) {
  FakePeer mgr("KoruMgrThread");
  KORU_ManagerEvent ev{0x80, 0xA0, 0};
  EXPECT_EQ(0, ev.KORU_SendMessage());
  ASSERT_TRUE(mgr.WaitFor(0xA0));
  auto m = mgr.Messages()[0];
  EXPECT_EQ("USBUPDT_MID", m.source);
  // The first two values take two bytes each, low byte first, so 0x80 becomes 80 00 and 0xA0
  // becomes A0 00; the last four bytes are zero. The second value also serves as the command id.
  EXPECT_EQ((std::vector<uint8_t>{0x80, 0, 0xA0, 0, 0, 0, 0, 0}), m.data);
  EXPECT_TRUE(qflog::Contains("MsgQ Txevt:0x80 0xA0"));
}
