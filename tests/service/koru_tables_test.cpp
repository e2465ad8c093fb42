// The framework thread's routing tables: every command from its sender
// reaches its own handler through the running service, the notification
// rows, and the routing of representative commands and notifications.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/koru_diag_callbacks.h"
#include "diagnostics/koru_cache.h"
#include "diagnostics/koru_version_table.h"
#include "fake_peer.h"
#include "send_and_wait.h"
#include "koru/koru_ids.h"
#include "manager/koru_cu_triggers.h"
#include "manager/koru_hmi_handlers.h"
#include "network/koru_network_handlers.h"
#include "network/koru_xelway.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_globals.h"
#include "platform/koru_persist.h"
#include "service/koru_fw_handlers.h"
#include "service/koru_handler_tables.h"
#include "service/koru_lifecycle.h"
#include "service/koru_power.h"
#include "support/service_runner.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using testing_support::FakePeer;

namespace {

// A command as its sender sends it, and the effect that only its own
// handler has: an answer to a peer, or a log text.
struct Command {
  const char* sender;
  uint32_t cmd;
  std::vector<uint8_t> data;
  const char* answerTo;  // the peer that gets the answer, or null
  uint32_t answer;
  const char* log;       // a text the handler logs, or null
};

std::vector<uint8_t> DiagRequest(uint32_t cmd) {
  DiagServiceMessage m;
  m.id = cmd;
  m.transactionId = 7;
  m.messageLength = 0;
  std::vector<uint8_t> wire(kDiagServiceMessageSize);
  DiagServiceMessage_Encode(m, wire.data());
  wire.resize(kDiagMsgOffBuffer);
  return wire;
}

std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Every command the service serves, in an order where one's later effects
// (a log generation, a reset of the updates) do not stand in another's way.
std::vector<Command> EveryCommand() {
  const char* app = KORU_APP_NAME;
  const char* diag = KORU_DIAG_SERVICE_NAME;
  const char* hmi = KORU_HMI_NAME;
  const char* xel = KORU_XELWAY_NAME;
  std::vector<uint8_t> pauseOfOtherApp = Le32(12345);
  pauseOfOtherApp.resize(KORU_XELWAY_PAUSE_RES_SIZE);
  return {
      {KORU_PM_NAME, 0xF509, {}, nullptr, 0, "Ignore Wake status message from PM"},
      {app, 0x201F, {}, nullptr, 0, "SWHOOK::WiFi Provisioning server Connected"},
      // Three events that only trace their handler.
      {app, 0x201E, {}, nullptr, 0, "KORU_WiFi_Event2CB: +"},
      {app, 0x201C, {}, nullptr, 0, "KORU_WiFi_Consumer_Update_Event1CB: +"},
      {app, 0x201D, {}, nullptr, 0, "KORU_BT_Event1CB: +"},
      {app, 0x00F1, {}, nullptr, 0, "KORU_Start_Wifi_prov: +"},
      {app, 0x0301, {}, nullptr, 0, "MAC answer 0x301 of 0 bytes refused"},
      {app, 0x0411, {}, nullptr, 0, "KORU_PartitionChecksumResponder: Failed to read the data from the diag"},
      {app, 0x20B5, {}, nullptr, 0, "Subscribed with Callbacks wifiClientNotificationHandlers Status:0x0"},
      {app, 0x0412, {}, KORU_UTIL_NAME, KORU_UTIL_DIL_ANSWER, nullptr},
      {app, 0x009F, {}, nullptr, 0, "WexIsDeferQueueEmpty is empty, can't read the data"},
      {app, 0x00A1, {}, nullptr, 0, "WexIsDeferQueueEmpty is already empty"},
      {KORU_TIMER_NAME, 0x9805, {}, KORU_INSTALL_THREAD, EKORU_Installer_DownloadPauseResponse,
       "SWHOOK:: XCU download pause request timer: timeout reached"},
      {diag, 31, DiagRequest(31), nullptr, 0, "msg 0x1F from VS_DiagService (11 bytes)"},
      {diag, 33, DiagRequest(33), diag, 33, nullptr},
      {diag, 32, DiagRequest(32), diag, 32, nullptr},
      {diag, 17, DiagRequest(17), diag, 17, "EOL version is not available "},
      {diag, 19, DiagRequest(19), diag, 19, nullptr},
      {diag, 146, DiagRequest(146), diag, 146, nullptr},
      {diag, 148, DiagRequest(148), diag, 148, nullptr},
      {diag, 149, DiagRequest(149), diag, 149, nullptr},
      {diag, 174, DiagRequest(174), nullptr, 0, "APP KPN is not available"},
      {diag, 190, DiagRequest(190), nullptr, 0, "Error : NO ESN value in DPS!!"},
      {diag, 173, DiagRequest(173), nullptr, 0, "AnswerAppText: OS VERSION is not available"},
      {diag, 178, DiagRequest(178), nullptr, 0, "msg 0xB2 from VS_DiagService (11 bytes)"},
      {KORU_WIFI_NAME, 0x0303, {}, nullptr, 0, "MAC answer 0x303 of 0 bytes refused"},
      {KORU_UTIL_NAME, 3, {}, nullptr, 0,
       "SWHOOK:: Success in Sending request for DIL creation from [ekoru_utility_dil_req]"},
      {xel, 0x0160, {}, xel, KORU_CCPU_VERSION_RES, nullptr},
      {xel, 0x00B8, {}, nullptr, 0, "SWHOOK:: Kmac App connected message could not be read"},
      {xel, 0x00B9, {}, nullptr, 0, "SWHOOK:: Answer file message of 0 bytes refused"},
      {xel, 0x00BA, {}, nullptr, 0, "SWHOOK:: Chunk message of 0 bytes refused"},
      {xel, 0x00A3, pauseOfOtherApp, nullptr, 0, "SWHOOK:: Pause response of AppID 12345 ignored"},
      {KORU_NAV_NAME, 0x7501, Le32(1), nullptr, 0,
       "SWHOOK:: Error- Resource is Not released, Background Map update can't be proceeded"},
      {KORU_VCA_NAME, 0x7501, {}, KORU_MGR_THREAD, EKORU_Manager_ResourceReleaseResponseNavVoice, nullptr},
      {KORU_GAL_NAME, 0x0160, {}, KORU_GAL_NAME, KORU_CCPU_VERSION_RES, nullptr},
      {hmi, 0x0160, {}, hmi, KORU_CCPU_VERSION_RES, nullptr},
      {hmi, 0x0162, {}, hmi, KORU_CCPU_ABOUT_RES, nullptr},
      {hmi, 0x00F7, {}, hmi, KORU_MSG_VERSION_TABLE, nullptr},
      {hmi, 0x00D9, {}, hmi, KORU_MSG_ZELL_ACTIVATED, nullptr},
      {hmi, 0x00D4, {}, hmi, KORU_MSG_SW_DETAILS_RES, nullptr},
      {hmi, 0x00D2, {}, hmi, KORU_MSG_AUTO_UPDATE_ON_ACK, nullptr},
      {hmi, 0x00D3, {}, hmi, KORU_MSG_AUTO_UPDATE_OFF_ACK, nullptr},
      {hmi, 0x8500, {}, hmi, KORU_USER_SELECT_CU_START_ACK, nullptr},
  };
}

// The peers that get the answers, each with its own queue.
std::map<std::string, std::unique_ptr<FakePeer>> AnswerPeers() {
  std::map<std::string, std::unique_ptr<FakePeer>> peers;
  for (const char* n : {KORU_MGR_THREAD, KORU_DIAG_SERVICE_NAME, KORU_HMI_NAME, KORU_UTIL_NAME, KORU_GAL_NAME,
                        KORU_XELWAY_NAME, KORU_WIFI_NAME, KORU_BT_NAME, KORU_INSTALL_THREAD, KORU_APP_CU_THREAD,
                        KORU_NAV_NAME, KORU_VCA_NAME})
    peers[n] = std::make_unique<FakePeer>(n);
  return peers;
}

// Sends `c` as its sender and waits until the framework thread and every
// peer are idle; the log and the peers' messages then hold its effects.
void SendAndSettle(const Command& c, std::map<std::string, std::unique_ptr<FakePeer>>& peers) {
  for (auto& p : peers) p.second->Clear();
  qflog::Clear();
  testing_support::SendAndWait(KORU_APP_NAME, c.sender, c.cmd, c.data.empty() ? nullptr : c.data.data(),
                               static_cast<uint32_t>(c.data.size()));
  for (auto& p : peers) EXPECT_TRUE(p.second->Fence()) << p.first;
}

bool HasEffect(const Command& c, std::map<std::string, std::unique_ptr<FakePeer>>& peers) {
  if (c.answerTo && peers.at(c.answerTo)->Count(c.answer) == 0) return false;
  return !c.log || qflog::Count(c.log) > 0;
}

// Each command reaches the handler of its own row: the effect that handler
// alone has shows. A pair that no table holds (a served id from another
// sender, an id nobody serves) reaches none of them.
TEST(KoruTables, EachCommandReachesItsOwnHandler) {
  FakePeer pm(KORU_PM_NAME);
  auto peers = AnswerPeers();
  service_test::ServiceRunner service(pm);
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  const std::vector<Command> all = EveryCommand();

  const std::vector<Command> unknown = {
      {KORU_HMI_NAME, 31, DiagRequest(31), nullptr, 0, nullptr},
      {KORU_WIFI_NAME, 0x0160, {}, nullptr, 0, nullptr},
      {KORU_APP_NAME, 0x9805, {}, nullptr, 0, nullptr},
      {KORU_BT_NAME, 0x0301, {}, nullptr, 0, nullptr},
      {KORU_HMI_NAME, 0x7777, {}, nullptr, 0, nullptr},
      {KORU_DIAG_SERVICE_NAME, 0x0160, DiagRequest(0x160), nullptr, 0, nullptr},
  };
  for (const auto& u : unknown) {
    SendAndSettle(u, peers);
    for (const auto& p : peers) EXPECT_TRUE(p.second->Messages().empty()) << u.sender << " " << u.cmd << " " << p.first;
    for (const auto& c : all) EXPECT_FALSE(c.log && qflog::Count(c.log) > 0) << u.sender << " " << u.cmd << ": " << c.log;
  }

  ConsUpdt_triggered = 0;
  SendAndSettle({KORU_UTIL_NAME, KORU_UTIL_START_CU, {}, nullptr, 0, nullptr}, peers);
  EXPECT_EQ(1, ConsUpdt_triggered);

  for (const auto& c : all) {
    SendAndSettle(c, peers);
    EXPECT_TRUE(HasEffect(c, peers)) << c.sender << " " << std::hex << c.cmd;
  }
}

TEST(KoruTables, EveryNotificationRowInOrder) {
  const std::vector<std::pair<std::string, CbFuncPtr>> expected = {
      {"CANShadow/Availability", KORU_OnCanShadowAvailability},
      {"PwrMgr/Power/LevelS", WexOnShutdown},
      {"PwrMgr/Power/LevelE", WexOnEShutdown},
      {"PwrMgr/Power/LevelSP", WexOnSuspend},
      {"WifiSrv/Connected", KORU_WIFIConnected},
      {"WifiSrv/Disconnected", OnWiFiDisconnected},
      {"CANShadow/VIN", KORUGetVin},
      {"EASrv/eCallNotification", KORUeCallon},
      {"BTSrv/Available", KORU_BTModuelAvailableCB},
      {"PwMgr/IgnitionCount", KORU_GetIgnitionCount},
      {"VehicleSrv/ClockTime", KORU_Get_System_Date},
      {"XelWaySrv/OnAppUnregistered", koru_xelway_disconnected},
      {"PwrMgr/Power/VMCUTargetMode", koru_entered_VHM_mode},
  };
  ASSERT_EQ(expected.size(), KORU_NOTIFICATION_ROWS);
  for (uint32_t i = 0; i < KORU_NOTIFICATION_ROWS; ++i) {
    const auto& row = _g_KORU_notification_callbacks[i];
    const size_t len = strnlen(row.cNotification, sizeof(row.cNotification));
    ASSERT_LE(len, 63u) << i;
    EXPECT_EQ(expected[i].first, std::string(row.cNotification, len)) << i;
    EXPECT_EQ(expected[i].second, row.callBack) << i;
    for (size_t b = len; b < sizeof(row.cNotification); ++b) EXPECT_EQ('\0', row.cNotification[b]) << i;
  }
  EXPECT_EQ(0u, g_objResourceStatus);
}

// ---------------------------------------------------------------------------
void SendAs(const char* sender, uint32_t cmd, const void* data = nullptr, uint32_t length = 0) {
  HANDLE s = McOpenSender(KORU_APP_NAME);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, McSend(s, sender, cmd, length, data));
  McClose(s);
}

// The same command id reaches the handler of the row attached for its
// sender, and nothing under a sender without that row.
TEST(KoruTables, CommandsAreRoutedBySender) {
  FakePeer pm(KORU_PM_NAME), manager(KORU_MGR_THREAD);
  service_test::ServiceRunner service(pm);

  struct Case {
    const char* sender;
    uint32_t cmd;
    std::string reached;  // log text of the handler, empty: no handler
  };
  const std::vector<Case> cases = {
      {"HMI_MID", 0x160, "KORU_Get_CCPU_VerReq_Handler: request 0x160 from HMI_MID"},
      {"XelWayService", 0x160, "KORU_Get_CCPU_VerReq_Handler: request 0x160 from XelWayService"},
      {"GAL Application", 0x160, "KORU_Get_CCPU_VerReq_Handler: request 0x160 from GAL Application"},
      {"WIFI_MID", 0x160, ""},
      {"VS_DiagService", 31, "KORU_PartitionChecksumCB: msg 0x1F from VS_DiagService"},
      {"VS_DiagService", 178, "KORU_PartitionChecksumCB: msg 0xB2 from VS_DiagService"},
      {"HMI_MID", 31, ""},
      {"TIMER", 0x9805, "SWHOOK:: XCU download pause request timer: timeout reached"},
      {"USBUPDT_MID", 0x9805, ""},
      {"USBUPDT_MID", 0x301, "MAC answer 0x301 of 0 bytes refused"},
      {"BT_MID", 0x301, ""},
      {"WIFI_MID", 0x303, "MAC answer 0x303 of 0 bytes refused"},
      {"XelWayService", 0xB8, "SWHOOK:: Kmac App connected message could not be read"},
  };
  for (const auto& c : cases) {
    qflog::Clear();
    SendAs(c.sender, c.cmd);
    ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
    if (!c.reached.empty()) {
      EXPECT_EQ(1u, qflog::Count(c.reached)) << c.sender << " " << c.cmd;
    } else {
      EXPECT_EQ(0u, qflog::Count("is not served")) << c.sender << " " << c.cmd;
    }
  }

  // 0x7501 reaches the navigation and the voice handlers by sender: the
  // navigation answer alone sends nothing, the voice answer then reports both.
  const uint32_t released = 0;
  SendAs(KORU_NAV_NAME, KORU_RELEASE_RESOURCE_RES, &released, sizeof(released));
  SendAs(KORU_VCA_NAME, KORU_RELEASE_RESOURCE_RES);
  ASSERT_TRUE(manager.WaitFor(EKORU_Manager_ResourceReleaseResponseMap));
  std::vector<uint32_t> sent;
  for (const auto& m : manager.Messages()) sent.push_back(m.cmd);
  EXPECT_EQ((std::vector<uint32_t>{EKORU_Manager_ResourceReleaseResponseNavVoice,
                                   EKORU_Manager_ResourceReleaseResponseMap}),
            sent);

  // The utility application's start command.
  SendAs(KORU_UTIL_NAME, KORU_UTIL_START_CU);
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  EXPECT_EQ(1, ConsUpdt_triggered);

  // The own-name command of the log thread's answer reaches the utility answer.
  FakePeer util(KORU_UTIL_NAME);
  SendAs(KORU_APP_NAME, KORU_UTIL_DIL_RESPONSE);
  EXPECT_TRUE(util.WaitFor(KORU_UTIL_DIL_ANSWER));
}

// Notifications of the head unit reach their handlers once start-up has
// subscribed them, and the persistence service's answers to start-up's
// reads reach theirs.
TEST(KoruTables, NotificationsAndPersistenceAnswersAreHandled) {
  FakePeer pm(KORU_PM_NAME), manager(KORU_MGR_THREAD), can(KORU_CANSHADOW_NAME);
  service_test::ServiceRunner service(pm);

  // A fresh unit stores none of the three: each answer 33 resets or rebuilds
  // its record (the answers are queued behind the reads of the start-up).
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  EXPECT_EQ(2u, qflog::Count("Default Values: Module ID = 0"));
  EXPECT_TRUE(qflog::Contains("KORU_CorrectLastUpdateCheckedDate"));

  char vin[18] = "1HGCM82633A004352";
  can.Publish(KORU_NTFY_CANSHADOW_VIN, vin, sizeof(vin));
  const uint8_t on = 1;
  can.Publish(KORU_NTFY_ECALL, &on, sizeof(on));
  const uint32_t available = 1;
  can.Publish(KORU_NTFY_CANSHADOW_AVAILABILITY, &available, sizeof(available));
  pm.Publish(KORU_NTFY_VHM_TARGET_MODE);
  ASSERT_TRUE(manager.WaitFor(EKORU_Manager_EnteredVHMMode));
  ASSERT_TRUE(manager.WaitFor(EKORU_Manager_eCALL_Activated));
  EXPECT_TRUE(can.WaitForSession(KORU_APP_NAME));
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  EXPECT_STREQ("1HGCM82633A004352", vindata);
  EXPECT_EQ(1, g_eCallActive);
}

}  // namespace
