// The framework thread's routing tables: every row as it must be, and the
// routing of representative commands and notifications from their senders
// through the running service.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/koru_diag_callbacks.h"
#include "diagnostics/koru_version_table.h"
#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "manager/koru_cu_triggers.h"
#include "manager/koru_hmi_handlers.h"
#include "network/koru_network_handlers.h"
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

struct Row {
  uint32_t id;
  CbFuncPtr handler;
};
struct TableCase {
  const char* name;
  const _WexProtocolCallbackHandler* rows;
  uint32_t count;
  std::vector<Row> expected;
};

TEST(KoruTables, EveryCommandRowInOrder) {
  const std::vector<TableCase> tables = {
      {"PowerManager", KORU_PWMProtocolMsgHandlers, KORU_PWM_PROTOCOL_ROWS, {{0xF509, PMCurrentState}}},
      {"USBUPDT_MID",
       KORU_ProtocolMsgHandlers,
       KORU_PROTOCOL_ROWS,
       {{0x201F, KORU_WiFi_Event1CB},
        {0x201E, KORU_WiFi_Event2CB},
        {0x201C, KORU_WiFi_Consumer_Update_Event1CB},
        {0x201D, KORU_BT_Event1CB},
        {0x00F1, KORU_Start_Wifi_prov},
        {0x0301, KORU_DIL_UpdateBtMAC},
        {0x0411, KORU_PartitionChecksumResponder},
        {0x20B5, KORU_ProvisioningCB},
        {0x0412, KORU_Util_GenDILResp},
        {0x009F, KORU_XCU_RETRV_ZELLP},
        {0x00A1, KORU_XCU_Clear_defrdQ}}},
      {"TIMER", g_TimerPauseCallbackHandlers, KORU_TIMER_PAUSE_ROWS, {{0x9805, KORU_XELway_DownloadPauseTimeout}}},
      {"VS_DiagService",
       KORU_DiagProtocolMsgHandlers,
       KORU_DIAG_PROTOCOL_ROWS,
       {{31, KORU_PartitionChecksumCB},
        {33, KORU_SetProvisionData},
        {32, KORU_GetProvisionCRC},
        {17, KORU_ReadEolVersion},
        {19, KORU_ReadCCPUImageVersion},
        {146, KORU_Provisioning_Event1_DiagnosticCB},
        {148, KORU_EMBEDDED_CONSUMER_PART_NUMBER_1_DiagnosticCB},
        {149, KORU_EMBEDDED_CONSUMER_PART_NUMBER_2_DiagnosticCB},
        {174, KORU_CCPU_PART_NUMBER_DiagnosticCB},
        {190, KORU_ECU_SERIAL_NUMBER_DiagnosticCB},
        {173, KORU_OS_VERSION_DATA_DiagnosticCB},
        {178, KORU_PartitionChecksumCB}}},
      {"HMI_MID",
       KORU_HMIALProtocolMsgHandlers,
       KORU_HMIAL_PROTOCOL_ROWS,
       {{0x0160, KORU_Get_CCPU_VerReq_Handler},
        {0x0162, KORU_GET_CCPU_AboutReq_Handler},
        {0x00D2, KORU_TurnOnAuomaticUpdateFlag},
        {0x00D3, KORU_TurnOffAuomaticUpdateFlag},
        {0x00F7, KORU_HMI_SendVersionData},
        {0x00D9, KORU_HMI_ZELLActivated_NoDisplay},
        {0x00D4, KORU_Get_SW_DetailsReq_Handler},
        {0x8500, koru_usersel_cu_CB}}},
      {"GAL Application", KORU_GALProtocolMsgHandlers, KORU_GAL_PROTOCOL_ROWS, {{0x0160, KORU_Get_CCPU_VerReq_Handler}}},
      {"WIFI_MID", KORU_WIFIProtocolMsgHandlers, KORU_WIFI_PROTOCOL_ROWS, {{0x0303, KORU_DIL_UpdateWfMAC}}},
      {"UTIL_MID",
       KORU_UTILProtocolMsgHandlers,
       KORU_UTIL_PROTOCOL_ROWS,
       {{1, KORU_Util_Start_CU_Handler}, {3, KORU_Util_GenDIL}}},
      {"XelWayService",
       KORU_XELway_ProtocolMsgHandlers,
       KORU_XELWAY_PROTOCOL_ROWS,
       {{0x0160, KORU_Get_CCPU_VerReq_Handler},
        {0x00B8, KORU_XELway_Connected},
        {0x00B9, KORU_XELway_ZELL_PktAvailable},
        {0x00BA, KORU_XELway_BinaryPackageAvilable},
        {0x00A3, KORU_XELway_DownloadPauseRes}}},
      {"NAV_FRAMEWORK_IF", KORU_NAV_ProtocolMsgHandlers, KORU_NAV_PROTOCOL_ROWS, {{0x7501, koruNAVReleaseResourceRes}}},
      {"VCA_MGR_QUEUE", KORU_VCA_ProtocolMsgHandlers, KORU_VCA_PROTOCOL_ROWS, {{0x7501, koruVCAReleaseResourceRes}}},
  };
  for (const auto& t : tables) {
    ASSERT_EQ(t.expected.size(), t.count) << t.name;
    for (uint32_t i = 0; i < t.count; ++i) {
      EXPECT_EQ(t.expected[i].id, t.rows[i].iCmd) << t.name << " row " << i;
      EXPECT_EQ(t.expected[i].handler, t.rows[i].callBack) << t.name << " row " << i;
    }
  }

  // The eight service tables in their attachment order, with their senders.
  const std::vector<std::pair<std::string, const _WexProtocolCallbackHandler*>> order = {
      {"VS_DiagService", KORU_DiagProtocolMsgHandlers},   {"HMI_MID", KORU_HMIALProtocolMsgHandlers},
      {"GAL Application", KORU_GALProtocolMsgHandlers},   {"WIFI_MID", KORU_WIFIProtocolMsgHandlers},
      {"UTIL_MID", KORU_UTILProtocolMsgHandlers},         {"XelWayService", KORU_XELway_ProtocolMsgHandlers},
      {"NAV_FRAMEWORK_IF", KORU_NAV_ProtocolMsgHandlers}, {"VCA_MGR_QUEUE", KORU_VCA_ProtocolMsgHandlers},
  };
  ASSERT_EQ(order.size(), KORU_SERVICE_TABLES);
  for (uint32_t i = 0; i < KORU_SERVICE_TABLES; ++i) {
    EXPECT_EQ(order[i].first, KORU_ServiceTables[i].sender) << i;
    EXPECT_EQ(order[i].second, KORU_ServiceTables[i].rows) << i;
    for (const auto& t : tables) {
      if (t.rows == KORU_ServiceTables[i].rows) {
        EXPECT_EQ(t.count, KORU_ServiceTables[i].count) << i;
      }
    }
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
