// The roads of an update through the running manager, as ordered message
// traces between the manager and its recording peers: USB, USB
// provisioning, the WiFi consumer update with its manifest rotation, WiFi
// provisioning, the log posted after a reboot, the resume at start, errors
// and their display, the fall-back to the prior medium, resource releases,
// the phone-link pause and its timer, and emergency calls.
#include "mgr_scenario_fixture.h"

#include <algorithm>

#include "installer/koru_installer.h"
#include "installer/koru_installer_data.h"
#include "installer/koru_write_patrol.h"
#include "manager/koru_hmi_handlers.h"
#include "manager/koru_mgr_files.h"
#include "network/koru_download_manager.h"
#include "platform/koru_config.h"
#include "platform/koru_globals.h"
#include "platform/koru_unit_probes.h"

using namespace mgr_testing;
using namespace koru_mgr_files;

namespace {
constexpr const char* kUsbWatcher = KORU_USB_INSERT_THREAD;
constexpr const char* kInstall = KORU_INSTALL_THREAD;
constexpr const char* kApp = KORU_APP_NAME;
}  // namespace

// The USB road: the stick, the copy, the installation and its success.
// The download and the installation each stop the write patrol first.
TEST_F(ManagerScenario, UsbUpdateFromTheStickToItsInstallation) {
  StartManager();
  Step();
  ASSERT_EQ(0, g_CancelEnabled.load());
  SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, kUsb);
  EXPECT_EQ((Trace{"USBInsertThread > KoruMgrThread 0x709 (108 bytes)",
                   "KoruMgrThread > InstallThread 0x70B {0,10}"}),
            Step());
  EXPECT_EQ("sDownload", State());
  EXPECT_EQ(1, g_CancelEnabled.load());
  g_CancelEnabled = 0;

  Send(kInstall, EKORU_Manager_StartVHM);
  Send(kApp, EKORU_Manager_EnteredVHMMode);
  Send(kInstall, EKORU_Manager_DownloadSuccess);
  EXPECT_EQ((Trace{"InstallThread > KoruMgrThread 0x723", "USBUPDT_MID > PowerManager 0xF40C",
                   "USBUPDT_MID > KoruMgrThread 0x71F", "InstallThread > KoruMgrThread 0x70C",
                   "KoruMgrThread > InstallThread 0x70E [0]"}),
            Step());
  EXPECT_EQ(1, InstallerData::s_inVHMInstaller.load());
  EXPECT_EQ("sInstallation", State());
  EXPECT_EQ(1, g_CancelEnabled.load());

  SendByte(kInstall, EKORU_Manager_InstallSuccess, 1);
  EXPECT_EQ((Trace{"InstallThread > KoruMgrThread 0x70F [1]", "USBUPDT_MID > PowerManager 0xF40D {1}"}), Step());
  EXPECT_EQ("sIdle", State());
  EXPECT_TRUE(OnManager([](HANDLE, TORPAL_Mgr& mgr) { EXPECT_EQ(1, mgr.m_bYetToActivate); }));
}

// USB provisioning keeps its update type through the download request and
// through a resource release (the release answer is typed by the running
// update, not by the medium alone); a plain USB update the same with type 0.
// The answers come only while their wait is set.
TEST_F(ManagerScenario, ResourceReleaseRepeatsTheUsbDownloadWithTheRunningUpdateType) {
  struct Case {
    const char* name;
    KORU_MediumInfo medium;
    const char* type;
  };
  const Case cases[] = {{"USB", kUsb, "0"}, {"USB provisioning", kUsbProvisioning, "1"}};
  StartManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = c.type;
    Step();
    SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, c.medium);
    EXPECT_EQ((Trace{"USBInsertThread > KoruMgrThread 0x709 (108 bytes)",
                     "KoruMgrThread > InstallThread 0x70B {" + t + ",10}"}),
              Step());
    const uint32_t map = 6, navVoice = 7;
    SendRecord(kInstall, EKORU_Manager_WaitforResourceReleaseResponse, navVoice);
    Send(kApp, EKORU_Manager_ResourceReleaseResponseMap);  // not awaited: nothing
    Send(kApp, EKORU_Manager_ResourceReleaseResponseNavVoice);
    Send(kApp, EKORU_Manager_ResourceReleaseResponseNavVoice);  // already passed on
    SendRecord(kInstall, EKORU_Manager_WaitforResourceReleaseResponse, map);
    Send(kApp, EKORU_Manager_ResourceReleaseResponseMap);
    const KORU_DownloadRequest answer{static_cast<uint32_t>(std::stoul(t)), map};
    SendRecord(kInstall, EKORU_Manager_ResourceReleaseResponse_Go_to_Download, answer);
    EXPECT_EQ((Trace{"InstallThread > KoruMgrThread 0x719 {7}", "USBUPDT_MID > KoruMgrThread 0x71A",
                     "USBUPDT_MID > KoruMgrThread 0x729", "KoruMgrThread > InstallThread 0x71B {" + t + ",7}",
                     "USBUPDT_MID > KoruMgrThread 0x729", "InstallThread > KoruMgrThread 0x719 {6}",
                     "USBUPDT_MID > KoruMgrThread 0x71A", "KoruMgrThread > InstallThread 0x71B {" + t + ",6}",
                     "InstallThread > KoruMgrThread 0x71C {" + t + ",6}",
                     "KoruMgrThread > InstallThread 0x70B {" + t + ",6}"}),
              Step());
    EXPECT_EQ("sDownload", State());
    // Back to idle for the next case: the copy was already processed.
    Send(kInstall, EKORU_Manager_LSTAlreadyProcessed);
    SendRecord(KORU_USB_REMOVE_THREAD, EKORU_Manager_MediumDisconnected, kUsb);
    EXPECT_EQ("sIdle", State());
  }
}

// During a cloud update the release answer carries the cloud's type, and
// the install thread's go-ahead is not turned into a USB download.
TEST_F(ManagerScenario, ResourceReleaseDuringAWifiUpdateSendsNoDownloadRequest) {
  WriteFile(kCuBom, "[ZELLMk]\n");  // a manifest still valid: no cloud step
  StartManager();
  SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
  Step();
  const uint32_t map = 6;
  SendRecord(kInstall, EKORU_Manager_WaitforResourceReleaseResponse, map);
  Send(kApp, EKORU_Manager_ResourceReleaseResponseMap);
  SendRecord(kInstall, EKORU_Manager_ResourceReleaseResponse_Go_to_Download, KORU_DownloadRequest{5, map});
  EXPECT_EQ((Trace{"InstallThread > KoruMgrThread 0x719 {6}", "USBUPDT_MID > KoruMgrThread 0x71A",
                   "KoruMgrThread > InstallThread 0x71B {5,6}", "InstallThread > KoruMgrThread 0x71C {5,6}"}),
            Step());
  EXPECT_EQ("sDownload", State());
}

// A release wait belongs to its update: a WiFi update that waited for the
// map resources and failed leaves none behind, so a late answer during the
// next update (from a stick) sends nothing and no release is made up.
TEST_F(ManagerScenario, AReleaseWaitEndsWithItsUpdate) {
  WriteFile(kCuBom, "[ZELLMk]\n");
  StartManager();
  SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
  EXPECT_EQ("KoruMgrThread > InstallThread 0x70B {5,10}", Step().back());
  const uint32_t map = 6;
  SendRecord(kInstall, EKORU_Manager_WaitforResourceReleaseResponse, map);
  SendError(EKORU_Manager_DownloadFail, RESOURCE_RELEASE_MAP, KORU_PHASE_PRE_INSTALLATION, 0);
  EXPECT_EQ("sIdle", State());
  Step();
  SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, kUsb);
  EXPECT_EQ("KoruMgrThread > InstallThread 0x70B {0,10}", Step().back());
  Send(kApp, EKORU_Manager_ResourceReleaseResponseMap);
  EXPECT_EQ((Trace{"USBUPDT_MID > KoruMgrThread 0x71A"}), Step());
}

// A stop that no transfer took (the install thread failed before it
// downloaded anything) ends with its update: the next WiFi download request
// reaches the install thread with the stop flag clear.
TEST_F(ManagerScenario, AStopThatNoTransferTookDoesNotStopTheNextDownload) {
  WriteFile(kCuBom, "[ZELLMk]\n");
  std::vector<int> stopAtRequest;
  m_peers[2]->OnCommand(EKORU_Manager_DownloadRequest, [&](testing_support::FakePeer&, const testing_support::Received&) {
    stopAtRequest.push_back(bStopDownload.load());
  });
  StartManager();
  SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
  // The install thread has looked at the flag for the first request before
  // the stick stops that download.
  ASSERT_TRUE(m_peers[2]->Fence());
  SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, kUsb);  // stops the WiFi download
  EXPECT_EQ(1, bStopDownload.load());
  SendError(EKORU_Manager_DownloadFail, MEM_NOSPACE_TO_COPY, KORU_PHASE_DOWNLOAD, 0);
  SendRecord(KORU_USB_REMOVE_THREAD, EKORU_Manager_MediumDisconnected, kUsb);
  Step();
  SendRecord(kApp, EKORU_Manager_MediumDisconnected, kWifi);
  SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
  EXPECT_EQ("KoruMgrThread > InstallThread 0x70B {5,10}", Step().back());
  ASSERT_TRUE(m_peers[2]->Fence());
  EXPECT_EQ((std::vector<int>{0, 0}), stopAtRequest);
}

// The WiFi consumer update: the trigger and the log's answer (whose status
// byte is not looked at) arrive while idle; WiFi then asks the cloud at
// once, with the last manifest set aside; the answer's manifest is compared
// with it, and only a changed one discards the cached packages and tells
// the install thread.
TEST_F(ManagerScenario, WifiConsumerUpdateRotatesTheManifestAndResetsOnlyForAChangedOne) {
  struct Case {
    const char* name;
    const char* before;  // the manifest of the last update, or null
    const char* fresh;   // the manifest the cloud sends
    bool changed;
  };
  const Case cases[] = {
      {"first consumer update", nullptr, "[ZELLMk] A\n", false},
      {"unchanged manifest", "[ZELLMk] A\n", "[ZELLMk] A\n", false},
      {"changed manifest", "[ZELLMk] A\n", "[ZELLMk] B\n", true},
  };
  const std::string package = std::string(KORU_CACHE_DIR) + "nav.tar.gz";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) WriteFile(kCuBom, c.before);
    WriteFile(package, "cached package");
    if (m_thread == nullptr) StartManager();
    Step();
    Send(kApp, EKORU_ManagerCU_Triggered);
    const uint8_t failedLog[2] = {ekoru_cu_trigger_dil_req, 0};
    Send(KORU_DIL_THREAD, KORU_DIL_RESPONSE, failedLog, sizeof(failedLog));
    EXPECT_EQ("sIdle", State());
    SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
    EXPECT_EQ((Trace{"USBUPDT_MID > KoruMgrThread 0x728", "KoruDILReqHandlerThread > KoruMgrThread 0x1B2 [0,0]",
                     "USBUPDT_MID > KoruMgrThread 0x709 (108 bytes)",
                     "KoruMgrThread > KoruWifiConsUpdatThread 0x715 {5}"}),
              Step());
    EXPECT_FALSE(Exists(kCuBom));
    EXPECT_EQ(c.before != nullptr, Exists(kCuBomCache));

    // The byte says whether the user asked for the update.
    const uint8_t user = c.changed ? 1 : 0;
    WriteFile(kCuBom, c.fresh);
    SendByte(KORU_WIFI_CU_THREAD, EKORU_Manager_Found_BOM, user);
    EXPECT_TRUE(OnManager([&](HANDLE, TORPAL_Mgr& mgr) {
      EXPECT_EQ(user, mgr.m_bUserSelCU);
      EXPECT_EQ(0, mgr.m_bCUTriggeredInfo);
    }));
    Trace expected{"KoruWifiConsUpdatThread > KoruMgrThread 0x714 [" + std::to_string(user) + "]"};
    if (c.changed) expected.push_back("KoruMgrThread > InstallThread 0x722");
    expected.push_back("KoruMgrThread > InstallThread 0x70B {5,10}");
    EXPECT_EQ(expected, Step());
    EXPECT_EQ(c.fresh, ReadFile(kCuBom));
    EXPECT_FALSE(Exists(kCuBomCache));
    EXPECT_EQ(!c.changed, Exists(package));
    EXPECT_EQ("sDownload", State());
    // The update ends; WiFi goes.
    Send(kInstall, EKORU_Manager_LSTAlreadyProcessed);
    SendRecord(kApp, EKORU_Manager_MediumDisconnected, kWifi);
    EXPECT_EQ("sIdle", State());
    unlink(kCuBom);
  }
}

// Kept as specified: when the cloud step fails, the network thread answers
// nothing and the machine waits in "sPreConsumerUpdate" without a time-out;
// a later log answer has no row there.
TEST_F(ManagerScenario, AFailedCloudStepLeavesTheMachineWaitingWithoutATimeOut) {
  StartManager();
  Send(kApp, EKORU_ManagerCU_Triggered);
  SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
  const uint8_t answer[2] = {ekoru_cu_trigger_dil_req, 1};
  Send(KORU_DIL_THREAD, KORU_DIL_RESPONSE, answer, sizeof(answer));
  EXPECT_EQ("KoruMgrThread > KoruWifiConsUpdatThread 0x715 {5}", Step().back());
  AdvanceMs(24ull * 3600 * 1000);
  Send(KORU_DIL_THREAD, KORU_DIL_RESPONSE, answer, sizeof(answer));
  EXPECT_EQ((Trace{"KoruDILReqHandlerThread > KoruMgrThread 0x1B2 [0,1]"}), Step());
  EXPECT_EQ("sPreConsumerUpdate", State());
}

// Nothing to install: the user's request is answered when the update was
// theirs, the set-aside manifest and the cached packages go, other files
// stay, and the machine is idle again.
TEST_F(ManagerScenario, NoSoftwareAnswerCleansTheCacheAndEndsTheUpdate) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool answered;
  };
  const Case cases[] = {{"user-selected", {1}, true}, {"automatic", {0}, false}, {"unreadable", {}, false}};
  const std::string keep = std::string(KORU_CACHE_DIR) + "Decoded_ODL.xml";
  StartManager();
  const uint8_t answer[2] = {ekoru_user_sel_cu_dil_req, 1};
  Send(KORU_DIL_THREAD, KORU_DIL_RESPONSE, answer, sizeof(answer));  // the log is there from now on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kCuBom, "[ZELLMk]\n");
    for (const char* name : {"a.tar.gz", "B.TAR.GZ"}) WriteFile(std::string(KORU_CACHE_DIR) + name, "p");
    WriteFile(keep, "<odl/>");
    Send(kApp, EKORU_ManagerCU_Triggered);
    SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
    ASSERT_TRUE(Exists(kCuBomCache));
    Step();
    Send(KORU_WIFI_CU_THREAD, EKORU_Manager_NoSWUpdateAvailable, c.data.data(),
         static_cast<uint32_t>(c.data.size()));
    Trace expected{fakes::MessageTrace::Line({KORU_MGR_THREAD, KORU_WIFI_CU_THREAD, 0x713, c.data})};
    if (c.answered) expected.push_back("USBUPDT_MID > HMI_MID 0x8503 [1]");
    EXPECT_EQ(expected, Step());
    EXPECT_EQ("sIdle", State());
    EXPECT_FALSE(Exists(kCuBomCache));
    EXPECT_FALSE(Exists(std::string(KORU_CACHE_DIR) + "a.tar.gz"));
    EXPECT_FALSE(Exists(std::string(KORU_CACHE_DIR) + "B.TAR.GZ"));
    EXPECT_TRUE(Exists(keep));
    SendRecord(kApp, EKORU_Manager_MediumDisconnected, kWifi);
  }
}

// WiFi provisioning: Bluetooth is asked for the connection first, then the
// bill of materials is fetched, unless one is cached.
TEST_F(ManagerScenario, WifiProvisioningAsksBluetoothThenFetchesOrReusesTheBillOfMaterials) {
  struct Case {
    const char* name;
    bool cached;
  };
  for (const Case c : {Case{"fetched", false}, Case{"cached", true}}) {
    SCOPED_TRACE(c.name);
    if (c.cached) WriteFile(kProvBom, "[ZELLMk]\n");
    if (m_thread == nullptr) StartManager();
    Step();
    SendRecord(kApp, EKORU_Manager_MediumConnected, kWifiProvisioning);
    Trace expected{"USBUPDT_MID > KoruMgrThread 0x709 (108 bytes)", "USBUPDT_MID > BT_MID 0xABE0 {4,1,0,2,0,0,0,0}"};
    if (!c.cached) {
      expected.push_back("KoruMgrThread > KoruWifiProvThread 0x716 {4}");
      EXPECT_EQ(expected, Step());
      EXPECT_EQ("sPreConsumerUpdate", State());
      SendByte(KORU_WIFI_PROV_THREAD, EKORU_Manager_Found_BOM, 0);
      expected = {"KoruWifiProvThread > KoruMgrThread 0x714 [0]"};
    }
    expected.push_back("KoruMgrThread > InstallThread 0x70B {4,10}");
    EXPECT_EQ(expected, Step());
    EXPECT_EQ("sDownload", State());
    Send(kInstall, EKORU_Manager_LSTAlreadyProcessed);
    SendRecord(kApp, EKORU_Manager_MediumDisconnected, kWifi);
  }
}

// After the reboot that follows a network update the log is posted once
// more: WiFi leads through the activation state to the log request and,
// once the log is built, to the post request. The request is made once per
// process: a second activation asks for nothing. An 8 GB unit without the
// Gracenote image asks for an automatic consumer update instead.
TEST_F(ManagerScenario, TheLogOfTheLastUpdateIsPostedOncePerProcess) {
  Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL = 1;
  StartManager();
  Step();
  SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
  EXPECT_EQ((Trace{"USBUPDT_MID > KoruMgrThread 0x709 (108 bytes)", "KoruMgrThread > KoruDILReqHandlerThread 0x1B1 {3}"}),
            Step());
  EXPECT_EQ("sActivation", State());
  const uint8_t built[2] = {ekoru_genarate_dil_to_post_req, 1};
  Send(KORU_DIL_THREAD, KORU_POST_DIL_RESPONSE, built, sizeof(built));
  EXPECT_EQ((Trace{"KoruDILReqHandlerThread > KoruMgrThread 0x9810 [3,1]",
                   "KoruMgrThread > KoruWifiConsUpdatThread 0x718"}),
            Step());
  EXPECT_EQ("sIdle", State());

  SendRecord(kApp, EKORU_Manager_MediumDisconnected, kWifi);
  SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
  EXPECT_EQ((Trace{"USBUPDT_MID > KoruMgrThread 0x70A (108 bytes)", "USBUPDT_MID > KoruMgrThread 0x709 (108 bytes)"}),
            Step());
  EXPECT_EQ("sActivation", State());
}

// The user asks for an update while the log of the last update is being
// posted: the request, which the activation state drops, goes on once its
// own log is back and the machine is idle, and asks the cloud.
TEST_F(ManagerScenario, AUserRequestDuringThePostOfTheLastUpdatesLogAsksTheCloud) {
  static const _WexProtocolCallbackHandler kRequest[] = {{KORU_USER_SELECT_CU_START_REQ, koru_usersel_cu_CB}};
  ASSERT_TRUE(wexhost::RunOn(kApp, [](HANDLE h) {
    ASSERT_EQ(0, WexAttachCallbacksToDispatcher(h, KORU_HMI_NAME, kRequest, 1));
  }));
  gusersel_cu_triggered = 0;
  Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL = 1;
  StartManager();
  Step();
  SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
  Step();
  ASSERT_EQ("sActivation", State());

  HANDLE hmi = McOpenSender(kApp);
  ASSERT_NE(nullptr, hmi);
  ASSERT_EQ(0, McSend(hmi, KORU_HMI_NAME, KORU_USER_SELECT_CU_START_REQ, 0, nullptr));
  McClose(hmi);
  ASSERT_TRUE(wexhost::WaitIdle(kApp));
  ASSERT_TRUE(wexhost::WaitIdle(KORU_MGR_THREAD));
  const uint8_t posted[2] = {ekoru_genarate_dil_to_post_req, 1};
  Send(KORU_DIL_THREAD, KORU_POST_DIL_RESPONSE, posted, sizeof(posted));
  EXPECT_EQ("sIdle", State());
  Step();

  const uint8_t built[2] = {ekoru_user_sel_cu_dil_req, 1};
  Send(KORU_DIL_THREAD, KORU_DIL_RESPONSE, built, sizeof(built));
  const Trace after = Step();
  EXPECT_NE(after.end(), std::find(after.begin(), after.end(), "KoruMgrThread > KoruWifiConsUpdatThread 0x715 {5}"))
      << ::testing::PrintToString(after);
  EXPECT_EQ("sPreConsumerUpdate", State());
  gusersel_cu_triggered = 0;
}

TEST_F(ManagerScenario, AnActivationOnAn8GbUnitWithoutGracenotesStartsAConsumerUpdate) {
  g_is8gbautotrigger = 1;
  Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL = 1;
  StartManager();
  Step();
  SendRecord(kApp, EKORU_Manager_MediumConnected, kXelway);
  EXPECT_EQ(1, ConsUpdt_triggered);
  const uint8_t built[2] = {ekoru_genarate_dil_to_8gb_autotrigger, 1};
  Send(KORU_DIL_THREAD, KORU_DIL_RESPONSE, built, sizeof(built));
  EXPECT_EQ((Trace{"USBUPDT_MID > KoruMgrThread 0x709 (108 bytes)", "USBUPDT_MID > KoruMgrThread 0x728",
                   "KoruMgrThread > KoruDILReqHandlerThread 0x1B1 {4}",
                   "KoruDILReqHandlerThread > KoruMgrThread 0x1B2 [4,1]",
                   "KoruMgrThread > KoruAppConsUpdatThread 0x717 {3}"}),
            Step());
  EXPECT_EQ("sPreConsumerUpdate", State());
}

// The first idle entry after a start decides once what resumes: the
// installation of packages copied before the power cut, else a WiFi
// provisioning (also after a completed transaction with its bill of
// materials cached), else nothing. Each case is a start of its own.
struct ResumeCase {
  const char* name;
  bool copied, wifiProv, transaction, provBom;
  Trace expected;
  const char* state;
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }
class ManagerResume : public ManagerScenario, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ManagerResume, TheFirstIdleEntryResumesWhatThePowerCutInterrupted) {
  const ResumeCase& c = GetParam();
  Obj_PersistData->Copy_to_cache_flag = c.copied;
  ObjInstall_session->Install_Status_Flag = 0;
  ObjInstall_session->update_mode = c.wifiProv ? KORU_MODE_WIFI_PROVISIONING : KORU_MODE_NONE;
  Obj_PersistData->ObjSessionStatus.Binary_Download_Failure = c.wifiProv;
  ObjTrans_session->Transaction_flag = c.transaction;
  ObjTrans_session->Trans_Install_flag = c.transaction;
  if (c.transaction) WriteFile(std::string(KORU_CACHE_DIR) + "install.lst.trans", "[ALL]\n");
  if (c.provBom) WriteFile(kProvBom, "[ZELLMk]\n");
  StartManager();
  EXPECT_EQ(c.expected, m_trace.Lines({KORU_MGR_THREAD, KORU_INSTALL_THREAD, KORU_APP_NAME}));
  EXPECT_EQ(c.state, State());
  EXPECT_TRUE(OnManager([](HANDLE, TORPAL_Mgr& mgr) {
    EXPECT_EQ(0, mgr.m_bResumeAllowed);
    EXPECT_EQ(0u, mgr.m_provisioningMedium);
  }));
  // A later idle entry decides nothing again.
  if (std::string(c.state) == "sInstallation") {
    Step();
    SendByte(kInstall, EKORU_Manager_InstallSuccess, 0);
    EXPECT_EQ((Trace{"InstallThread > KoruMgrThread 0x70F [0]"}), Step());
    EXPECT_EQ("sIdle", State());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Start, ManagerResume,
    ::testing::Values(
        ResumeCase{"CopiedNotInstalled", true, true, false, true, {"KoruMgrThread > InstallThread 0x70E [1]"},
                   "sInstallation"},
        ResumeCase{"WifiProvisioning", false, true, false, true, {"USBUPDT_MID > USBUPDT_MID 0x20B5"}, "sIdle"},
        ResumeCase{"TransactionWithTheBillOfMaterials", false, false, true, true,
                   {"KoruMgrThread > InstallThread 0x721", "USBUPDT_MID > USBUPDT_MID 0x20B5"}, "sIdle"},
        ResumeCase{"TransactionAlone", false, false, true, false, {"KoruMgrThread > InstallThread 0x721"}, "sIdle"},
        ResumeCase{"WifiProvisioningWithoutItsBillOfMaterials", false, true, false, false, {}, "sIdle"}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// An installation failure passes through the error state: VHM mode ends,
// a cloud update's log is posted again, the code's text is shown (for a
// network update only the installation texts; never during a silent
// update), the update-error message follows, and the machine is idle.
TEST_F(ManagerScenario, AnInstallationFailureShowsItsCodeAndReturnsToIdle) {
  struct Case {
    const char* name;
    bool wifi;          // over WiFi (else USB)
    bool userSelected;  // the user asked for the update
    bool silent;
    uint32_t code;
    Trace expected;     // after the 0x710
    const char* text;   // the 0xB9 text, or null
  };
  const Case cases[] = {
      {"USB, no space",
       false, false, false, 14,
       {"USBUPDT_MID > PowerManager 0xF40D {0}", "USBUPDT_MID > HMI_MID 0xB9 (200 bytes)", "USBUPDT_MID > HMI_MID 0xBA"},
       "MEM_ERR01"},
      {"USB, silent", false, false, true, 14,
       {"USBUPDT_MID > PowerManager 0xF40D {0}", "USBUPDT_MID > HMI_MID 0xBA"}, nullptr},
      {"USB, no text", false, false, false, KORU_ERROR,
       {"USBUPDT_MID > PowerManager 0xF40D {0}", "USBUPDT_MID > HMI_MID 0xBA"}, nullptr},
      {"WiFi, no space",
       true, false, false, 14,
       {"USBUPDT_MID > PowerManager 0xF40D {0}", "KoruMgrThread > KoruWifiConsUpdatThread 0x718",
        "USBUPDT_MID > HMI_MID 0xBA"},
       nullptr},
      {"WiFi, user-selected, install error",
       true, true, false, 24,
       {"USBUPDT_MID > PowerManager 0xF40D {0}", "KoruMgrThread > KoruWifiConsUpdatThread 0x718",
        "USBUPDT_MID > HMI_MID 0x8502",
        // the user's consumer-update data is cleared, which shows progress 100
        "USBUPDT_MID > HMI_MID 0xD1 [100]", "USBUPDT_MID > HMI_MID 0xB9 (200 bytes)", "USBUPDT_MID > HMI_MID 0xBA"},
       "INSTL_ERR01"},
  };
  StartManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KORU_Installer::GetInstallerDataObj()->silent_flag = c.silent;
    if (c.wifi) {
      WriteFile(kCuBom, "[ZELLMk]\n");
      SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
    } else {
      SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, kUsb);
    }
    ASSERT_EQ("sDownload", State());
    // As the manifest of a user's request (0x714 {1}) sets it.
    if (c.userSelected) ASSERT_TRUE(OnManager([](HANDLE, TORPAL_Mgr& mgr) { mgr.m_bUserSelCU = 1; }));
    Send(kInstall, EKORU_Manager_StartVHM);
    Send(kInstall, EKORU_Manager_DownloadSuccess);
    ASSERT_EQ("sInstallation", State());
    Step();
    SendError(EKORU_Manager_InstallFail, c.code, KORU_PHASE_INSTALLATION, c.wifi ? KORU_UPDATE_WIFI_CU : KORU_UPDATE_USB);
    Trace expected{"InstallThread > KoruMgrThread 0x710 {" + std::to_string(c.code) + ",2," +
                   (c.wifi ? "5}" : "0}")};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    const auto shown = m_trace.To(KORU_HMI_NAME, KORU_MSG_ERROR_CODE);
    EXPECT_EQ(expected, Step());
    if (c.text) {
      ASSERT_EQ(1u, shown.size());
      EXPECT_EQ(c.text, shown[0].Text());
    }
    EXPECT_EQ("sIdle", State());
    EXPECT_TRUE(OnManager([](HANDLE, TORPAL_Mgr& mgr) { EXPECT_EQ(0, mgr.m_bUserSelCU); }));
    SendRecord(c.wifi ? kApp : KORU_USB_REMOVE_THREAD, EKORU_Manager_MediumDisconnected, c.wifi ? kWifi : kUsb);
    unlink(kCuBom);
  }
}

// A stick arrives during a WiFi download: the download is stopped and the
// machine idles until the install thread reports the stop (code 30); the
// update then starts again from the stick. With automatic updates off the
// cached cloud download is discarded on the way.
TEST_F(ManagerScenario, AStoppedDownloadFallsBackToThePriorMedium) {
  for (const uint32_t automatic : {1u, 0u}) {
    SCOPED_TRACE(automatic ? "automatic updates on" : "automatic updates off");
    Obj_PersistData->automatic_update_flag = automatic;
    WriteFile(kCuBom, "[ZELLMk]\n");
    WriteFile(std::string(KORU_CACHE_DIR) + "pkg.tar.gz", "p");
    if (m_thread == nullptr) StartManager();
    bStopDownload = 0;
    SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
    EXPECT_EQ("KoruMgrThread > InstallThread 0x70B {5,10}", Step().back());
    SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, kUsb);
    EXPECT_EQ((Trace{"USBInsertThread > KoruMgrThread 0x709 (108 bytes)", "USBUPDT_MID > HMI_MID 0xD1 [100]"}), Step());
    EXPECT_EQ(1, bStopDownload.load());
    EXPECT_EQ("sIdle", State());
    SendError(EKORU_Manager_DownloadFail, DWNLD_STOPPED, KORU_PHASE_DOWNLOAD, 0);
    EXPECT_EQ((Trace{"InstallThread > KoruMgrThread 0x70D {30,1,0}", "KoruMgrThread > InstallThread 0x70B {0,10}"}),
              Step());
    EXPECT_EQ("sDownload", State());
    EXPECT_EQ(automatic != 0, Exists(kCuBom));
    Send(kInstall, EKORU_Manager_LSTAlreadyProcessed);
    SendRecord(kApp, EKORU_Manager_MediumDisconnected, kWifi);
    SendRecord(KORU_USB_REMOVE_THREAD, EKORU_Manager_MediumDisconnected, kUsb);
    EXPECT_EQ("sIdle", State());
  }
}

// Other download failures of a USB update pass through the error state;
// a malformed report changes nothing.
TEST_F(ManagerScenario, ADownloadFailureIsShownOrAMalformedOneIgnored) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    Trace expected;  // after the report
    const char* state;
  };
  auto record = [](uint32_t code) {
    const KORU_ErrorInfo info{code, KORU_PHASE_DOWNLOAD, 0};
    const auto* p = reinterpret_cast<const uint8_t*>(&info);
    return std::vector<uint8_t>(p, p + sizeof(info));
  };
  std::vector<uint8_t> longer = record(23);
  longer.push_back(0);
  const Case cases[] = {
      {"interrupted copy of a map update", record(PKG_COPY_FAILED),
       {"USBUPDT_MID > PowerManager 0xF40D {0}", "USBUPDT_MID > HMI_MID 0xB0 {1}", "USBUPDT_MID > HMI_MID 0xBA"},
       "sIdle"},
      {"package not found", record(PKG_DWNLD_PKG_NOT_FOUND),
       {"USBUPDT_MID > PowerManager 0xF40D {0}", "USBUPDT_MID > HMI_MID 0xB9 (200 bytes)",
        "USBUPDT_MID > HMI_MID 0xBA"},
       "sIdle"},
      {"11 bytes", std::vector<uint8_t>(11, 0), {}, "sDownload"},
      {"13 bytes", longer, {}, "sDownload"},
  };
  StartManager();
  SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, kUsb);
  Send(kInstall, EKORU_Manager_MapTypeFound);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ("sDownload", State());
    Send(kInstall, EKORU_Manager_StartVHM);
    Step();
    Send(kInstall, EKORU_Manager_DownloadFail, c.data.data(), static_cast<uint32_t>(c.data.size()));
    Trace expected{fakes::MessageTrace::Line({KORU_MGR_THREAD, kInstall, EKORU_Manager_DownloadFail, c.data})};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(expected, Step());
    EXPECT_EQ(c.state, State());
    if (std::string(c.state) == "sIdle") {
      // The same stick again.
      SendRecord(KORU_USB_REMOVE_THREAD, EKORU_Manager_MediumDisconnected, kUsb);
      SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, kUsb);
    }
  }
}

// A medium pair that gives no update type (a provisioning request of the
// phone link) ends in the error state without a record to show: back to
// idle, nothing sent to the HMI or the power manager.
TEST_F(ManagerScenario, ADownloadWithoutAnUpdateTypeReturnsToIdleSilently) {
  StartManager();
  SendRecord(kApp, EKORU_Manager_MediumConnected, Medium(KORU_MEDIUM_XELWAY, KORU_MEDIUM_KIND_PROVISIONING));
  EXPECT_EQ("KoruMgrThread > KoruAppConsUpdatThread 0x717 {3}", Step().back());
  SendByte(KORU_APP_CU_THREAD, EKORU_Manager_Found_BOM, 0);
  EXPECT_EQ((Trace{"KoruAppConsUpdatThread > KoruMgrThread 0x714 [0]"}), Step());
  EXPECT_EQ("sIdle", State());
  EXPECT_TRUE(qflog::Contains("Invalid update type\n"));
  EXPECT_TRUE(qflog::Contains("Can't read data Invalid Message size received."));
}

// A stick arrives during a phone-link download: the phone is asked to
// pause, and after the configured seconds exactly one acknowledgement
// time-out reaches the framework thread from "TIMER" (the phone's answer
// does not stop it). A pause before it fired re-arms the same timer.
TEST_F(ManagerScenario, APhoneLinkPauseArmsOneAcknowledgementTimer) {
  KORU_Config config;
  config.xelway_pause_resp_timeout = 3;
  Obj_koru_zellconfig = &config;
  KoruAppID = 0x1234;
  WriteFile(kCuBom, "[ZELLMk]\n");
  StartManager();
  SendRecord(kApp, EKORU_Manager_MediumConnected, kXelway);
  EXPECT_EQ("KoruMgrThread > InstallThread 0x70B {3,10}", Step().back());
  SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, kUsb);
  EXPECT_EQ((Trace{"USBInsertThread > KoruMgrThread 0x709 (108 bytes)", "USBUPDT_MID > XelWayService 0xA2 {4660,0}",
                   "USBUPDT_MID > HMI_MID 0xD1 [100]"}),
            Step());
  EXPECT_EQ("sIdle", State());
  EXPECT_EQ(1u, wexhost::ArmedTimerCount());
  AdvanceMs(2000);
  EXPECT_TRUE(OnManager([](HANDLE, TORPAL_Mgr& mgr) {
    const HANDLE timer = mgr.m_hPauseTimer;
    EXPECT_EQ(0, mgr.XelwayPauseTimeOutReq());
    EXPECT_EQ(timer, mgr.m_hPauseTimer);
  }));
  AdvanceMs(2999);
  EXPECT_EQ((Trace{}), Step());
  AdvanceMs(1);
  EXPECT_EQ((Trace{"TIMER > USBUPDT_MID 0x9805"}), Step());
  AdvanceMs(60000);
  EXPECT_EQ((Trace{}), Step());
  Obj_koru_zellconfig = nullptr;
}

// An emergency call in any of the four states it can interrupt ends in
// "sECallActivated": the download of the current medium is stopped (no
// acknowledgement timer for the phone link), VHM mode ends when it was on,
// and from then on every event is discarded. Each case is a start of its
// own: the state is never left.
struct ECallCase {
  const char* name;
  void (*reach)(ManagerScenario&);
  const char* state;
  bool vhm;
  Trace expected;             // after the 0x720
  const char* log = nullptr;  // a line that shows the stop of a transfer
};
void PrintTo(const ECallCase& c, std::ostream* os) { *os << c.name; }
class ManagerECall : public ManagerScenario, public ::testing::WithParamInterface<ECallCase> {
 public:
  static void Nothing(ManagerScenario&) {}
  static void WaitForCloud(ManagerScenario& t) {
    const uint8_t answer[2] = {0, 1};
    t.Send(KORU_DIL_THREAD, KORU_DIL_RESPONSE, answer, sizeof(answer));
    t.SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
  }
  static void WifiDownload(ManagerScenario& t) {
    WriteFile(kCuBom, "[ZELLMk]\n");
    t.SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
  }
  static void XelwayDownload(ManagerScenario& t) {
    WriteFile(kCuBom, "[ZELLMk]\n");
    t.SendRecord(kApp, EKORU_Manager_MediumConnected, kXelway);
  }
  static void UsbCopy(ManagerScenario& t) { t.SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, kUsb); }
  static void UsbInstallation(ManagerScenario& t) {
    UsbCopy(t);
    t.Send(kInstall, EKORU_Manager_DownloadSuccess);
  }
};

TEST_P(ManagerECall, AnEmergencyCallEndsEveryUpdateForGood) {
  const ECallCase& c = GetParam();
  StartManager();
  c.reach(*this);
  ASSERT_EQ(c.state, State());
  if (c.vhm) Send(kInstall, EKORU_Manager_StartVHM);
  Step();
  Send(kApp, EKORU_Manager_eCALL_Activated);
  Trace expected{"USBUPDT_MID > KoruMgrThread 0x720"};
  expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  EXPECT_EQ(expected, Step());
  EXPECT_EQ("sECallActivated", State());
  EXPECT_EQ(0u, wexhost::ArmedTimerCount());
  if (c.log) EXPECT_TRUE(qflog::Contains(c.log));

  // Nothing moves it any more.
  SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, Medium(KORU_MEDIUM_USB, 2, "/fs/usb1/"));
  Send(kInstall, EKORU_Manager_DownloadSuccess);
  SendError(EKORU_Manager_InstallFail, INSTALL_ERROR, KORU_PHASE_INSTALLATION, 0);
  const uint8_t answer[2] = {0, 1};
  Send(KORU_DIL_THREAD, KORU_DIL_RESPONSE, answer, sizeof(answer));
  Send(kApp, EKORU_Manager_eCALL_Activated);
  for (const std::string& line : Step()) EXPECT_NE(std::string::npos, line.find(" > KoruMgrThread ")) << line;
  EXPECT_EQ("sECallActivated", State());
}

INSTANTIATE_TEST_SUITE_P(
    States, ManagerECall,
    ::testing::Values(
        ECallCase{"Idle", &ManagerECall::Nothing, "sIdle", false, {}},
        ECallCase{"IdleWithVhm", &ManagerECall::Nothing, "sIdle", true, {"USBUPDT_MID > PowerManager 0xF40D {0}"}},
        ECallCase{"WaitingForTheCloud", &ManagerECall::WaitForCloud, "sPreConsumerUpdate", true,
                  {"USBUPDT_MID > PowerManager 0xF40D {0}"}},
        ECallCase{"WifiDownload", &ManagerECall::WifiDownload, "sDownload", true,
                  {"USBUPDT_MID > HMI_MID 0xD1 [100]", "USBUPDT_MID > PowerManager 0xF40D {0}"},
                  "SWHOOK:: eCall Activated during Wi-Fi download: Stop download request sent to WiFi Downloader"},
        ECallCase{"PhoneLinkDownload", &ManagerECall::XelwayDownload, "sDownload", false,
                  {"USBUPDT_MID > XelWayService 0xA2 {0,0}", "USBUPDT_MID > HMI_MID 0xD1 [100]"}},
        ECallCase{"UsbCopy", &ManagerECall::UsbCopy, "sDownload", true, {"USBUPDT_MID > PowerManager 0xF40D {0}"},
                  "SWHOOK:: eCall Activated during USB copy: Stop download request sent to USB copier"},
        ECallCase{"UsbInstallation", &ManagerECall::UsbInstallation, "sInstallation", true,
                  {"USBUPDT_MID > PowerManager 0xF40D {0}"}}),
    [](const ::testing::TestParamInfo<ECallCase>& info) { return std::string(info.param.name); });

// A USB copy runs on when the medium switch keeps the stick first or when
// automatic updates are turned off, so the download state is kept and the
// copy's result still leads to the installation. A switch away from a
// pulled stick keeps it too, until the interrupted copy's failure.
TEST_F(ManagerScenario, AUsbCopyIsNotLeftForAMediumSwitchThatKeepsTheStick) {
  StartManager();
  // Automatic updates off during the copy.
  SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, kUsb);
  Step();
  Send(kApp, EKORU_Manager_AutoUpdateTurnedOFF);
  EXPECT_EQ("sDownload", State());
  Send(kInstall, EKORU_Manager_DownloadSuccess);
  EXPECT_EQ((Trace{"USBUPDT_MID > KoruMgrThread 0x72C", "InstallThread > KoruMgrThread 0x70C",
                   "KoruMgrThread > InstallThread 0x70E [0]"}),
            Step());
  // An installation waits for its activation: any change of the media
  // re-posts the stick, and a second copy starts.
  SendByte(kInstall, EKORU_Manager_InstallSuccess, 1);
  SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);
  EXPECT_EQ((Trace{"InstallThread > KoruMgrThread 0x70F [1]", "USBUPDT_MID > KoruMgrThread 0x709 (108 bytes)",
                   "KoruMgrThread > InstallThread 0x70B {0,10}"}),
            Step());
  SendRecord(kApp, EKORU_Manager_MediumDisconnected, kWifi);
  EXPECT_EQ("sDownload", State());
  Send(kInstall, EKORU_Manager_DownloadSuccess);
  EXPECT_EQ("KoruMgrThread > InstallThread 0x70E [0]", Step().back());
  SendByte(kInstall, EKORU_Manager_InstallSuccess, 1);
  EXPECT_EQ("sIdle", State());
}

TEST_F(ManagerScenario, APulledStickEndsItsCopyThroughTheErrorStateThatTellsTheHmi) {
  StartManager();
  SendRecord(kApp, EKORU_Manager_MediumConnected, kWifi);  // waits for the log in sInitiation
  SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, kUsb);
  EXPECT_EQ("KoruMgrThread > InstallThread 0x70B {0,10}", Step().back());
  // WiFi is first now, but the copy's result is still to come.
  SendRecord(KORU_USB_REMOVE_THREAD, EKORU_Manager_MediumDisconnected, kUsb);
  EXPECT_EQ((Trace{"USBRemoveThread > KoruMgrThread 0x70A (108 bytes)"}), Step());
  EXPECT_EQ("sDownload", State());
  SendError(EKORU_Manager_DownloadFail, PKG_COPY_FAILED, KORU_PHASE_DOWNLOAD, 0);
  EXPECT_EQ((Trace{"InstallThread > KoruMgrThread 0x70D {20,1,0}", "USBUPDT_MID > HMI_MID 0xB0 {0}",
                   "USBUPDT_MID > HMI_MID 0xBA"}),
            Step());
  EXPECT_EQ("sIdle", State());
}

// A transaction left by the last power cycle is completed at the first idle
// entry: the directive file ending in ".trans" replaces its target in one
// rename (a leftover listed beside it does not hide it), and the install
// thread is told. Names that only contain ".trans" are refused.
TEST_F(ManagerScenario, ATransactionFileReplacesItsDirectiveFileAtStart) {
  const std::string dir = KORU_CACHE_DIR;
  WriteFile(dir + "install.lst", "old\n");
  WriteFile(dir + "install.lst.trans", "new\n");
  WriteFile(dir + "install.lst.trans.temp", "partial\n");
  ObjTrans_session->Transaction_flag = 1;
  ObjTrans_session->Trans_Install_flag = 1;
  StartManager();
  EXPECT_EQ((Trace{"KoruMgrThread > InstallThread 0x721"}), m_trace.Lines({KORU_INSTALL_THREAD}));
  EXPECT_EQ("new\n", ReadFile(dir + "install.lst"));
  EXPECT_FALSE(Exists(dir + "install.lst.trans"));
  EXPECT_TRUE(Exists(dir + "install.lst.trans.temp"));
}

TEST_F(ManagerScenario, ATransactionFileWhoseNameGoesOnIsRefused) {
  const std::string dir = KORU_CACHE_DIR;
  WriteFile(dir + "install.lst.trans.temp", "partial\n");
  ObjTrans_session->Transaction_flag = 1;
  ObjTrans_session->Trans_Install_flag = 1;
  StartManager();
  EXPECT_EQ((Trace{}), m_trace.Lines({KORU_INSTALL_THREAD}));
  EXPECT_TRUE(qflog::Contains("Error: The found path " + dir +
                              "install.lst.trans.temp is not exactly ends with .trans"));
  EXPECT_FALSE(Exists(dir + "install.lst"));
}

TEST_F(ManagerScenario, ATransactionNotYetInstalledIsLeftAlone) {
  const std::string dir = KORU_CACHE_DIR;
  WriteFile(dir + "install.lst.trans", "new\n");
  ObjTrans_session->Transaction_flag = 1;
  ObjTrans_session->Trans_Install_flag = 0;
  StartManager();
  EXPECT_EQ((Trace{}), m_trace.Lines({KORU_INSTALL_THREAD}));
  EXPECT_TRUE(Exists(dir + "install.lst.trans"));
}
