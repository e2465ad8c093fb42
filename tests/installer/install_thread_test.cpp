// "InstallThread" through the framework: which (sender, command) pairs reach
// which installer, the resource-release answer, the transaction and
// manifest records, the phone-link callbacks, start and stop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "install_thread_fixture.h"
#include "installer/koru_install_thread.h"
#include "koru/koru_ids.h"
#include "koru/koru_types.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_persist.h"
#include "wex/qf_log.h"

using install_testing::g_usb;
using install_testing::g_wifi;
using install_testing::g_xelway;
using install_testing::InstallThreadTest;
using testing_support::Received;

namespace {

uint32_t Le32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

}  // namespace

TEST_F(InstallThreadTest, DownloadRequestFromTheManagerReachesTheUsbInstallerAndReportsDid419E) {
  g_usb->preDownload = -2;  // the installer stops the request itself
  Download(KORU_UPDATE_USB);
  EXPECT_EQ((std::vector<std::string>{"Initialize 0", "PreDownloadMediumSpecific"}), g_usb->Calls());
  EXPECT_EQ(KORU_UPDATE_USB, CurrentType());
  EXPECT_EQ(KORU_UPDATE_USB, KORU_Installer::GetInstallerDataObj()->Update_type);
  EXPECT_EQ(KORU_MODE_USB, KORU_Installer::GetInstallerDataObj()->UpdateMode_type);

  ASSERT_TRUE(m_diag->WaitFor(DIAG_DID_RESPONSE));
  const Received did = m_diag->MessagesWith(DIAG_DID_RESPONSE)[0];
  EXPECT_EQ(KORU_DIAG_SERVICE_NAME, did.source);
  ASSERT_EQ(kDiagServiceMessageSize, did.data.size());
  EXPECT_EQ(189u, Le32(did.data, kDiagMsgOffId));
  EXPECT_EQ(0u, Le32(did.data, kDiagMsgOffStatus));
  EXPECT_EQ(0, did.data[kDiagMsgOffTransaction]);
  EXPECT_EQ(1, did.data[kDiagMsgOffLength] | did.data[kDiagMsgOffLength + 1] << 8);
  EXPECT_EQ(0, did.data[kDiagMsgOffBuffer]);
  // The installer's refusal ends the request: no pre-installation, nothing to the manager.
  EXPECT_TRUE(ToManager().empty());

  // A repeated request after a resource release is reported again.
  Download(KORU_UPDATE_USB, 6);
  EXPECT_TRUE(m_diag->WaitFor(DIAG_DID_RESPONSE, 2));
}

TEST_F(InstallThreadTest, CommandsUnderAnotherSenderReachNoHandler) {
  const KORU_DownloadRequest request{KORU_UPDATE_USB, 10};
  const KORU_DownloadRequest released{KORU_UPDATE_USB, 6};
  FromSender(KORU_APP_NAME, EKORU_Manager_DownloadRequest, &request, sizeof(request));
  FromSender(KORU_APP_NAME, EKORU_Installer_SetResourceReleaseResponse, &released, sizeof(released));
  FromSender(KORU_WIFI_CU_THREAD, EKORU_Manager_InstallRequest, "\0", 1);
  // Phone-link rows belong to the framework thread and to the install thread itself.
  FromManager(EKORU_Installer_DownloadPackageChunk, "pkg", 4);
  FromManager(EKORU_Installer_ManageDownload);
  EXPECT_TRUE(g_usb->Calls().empty());
  EXPECT_TRUE(g_xelway->Calls().empty());
  EXPECT_EQ(KORU_UPDATE_NONE, CurrentType());
  EXPECT_TRUE(ReceivedBy(*m_diag, DIAG_DID_RESPONSE).empty());
  EXPECT_TRUE(ToManager().empty());
  EXPECT_EQ(0, g_usb->m_bResource_released);
}

TEST_F(InstallThreadTest, ResourceReleaseMarksTheInstallerAndEchoesTheRequest) {
  const KORU_DownloadRequest request{KORU_UPDATE_USB, 6};
  FromManager(EKORU_Installer_SetResourceReleaseResponse, &request, sizeof(request));
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_ResourceReleaseResponse_Go_to_Download));
  const Received answer = ToManager(EKORU_Manager_ResourceReleaseResponse_Go_to_Download)[0];
  EXPECT_EQ(KORU_INSTALL_THREAD, answer.source);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&request),
                                 reinterpret_cast<const uint8_t*>(&request) + sizeof(request)),
            answer.data);
  EXPECT_EQ(1, g_usb->m_bResource_released);
  EXPECT_EQ(0, g_wifi->m_bResource_released);

  // No installer serves type 2, and a payload that is not exactly 8 bytes
  // is not read: neither answers.
  const KORU_DownloadRequest none{2, 6};
  FromManager(EKORU_Installer_SetResourceReleaseResponse, &none, sizeof(none));
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Failed to get Installer Object for Given UpdateType=2"));
  const uint32_t shortPayload = KORU_UPDATE_WIFI_CU;
  FromManager(EKORU_Installer_SetResourceReleaseResponse, &shortPayload, sizeof(shortPayload));
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Download medium info is not available"));
  EXPECT_EQ(0, g_wifi->m_bResource_released);
  EXPECT_EQ(1u, ToManager(EKORU_Manager_ResourceReleaseResponse_Go_to_Download).size());
}

TEST_F(InstallThreadTest, NewManifestAndTransactionActivationResetAndPublishTheRecords) {
  {
    KORU_PersistLock lock;
    Obj_PersistData->LST_Parse = 1;
    Obj_PersistData->Pkg_Copied_Flag[3] = 1;
    Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL = 1;
    Obj_PersistData->Pkg_Total_Size = 99;
    Obj_PersistData->automatic_update_flag = 1;  // outside both resets
    ObjTrans_session->Transaction_flag = 1;
    ObjTrans_session->reserved_1 = 1;
    ObjTrans_session->Trans_Install_flag = 1;
    ObjTrans_session->update_mode = KORU_MODE_WIFI_CU;
    strcpy(ObjTrans_session->LST_File_Name, "/fs/images/koru_cache/CU_BOM.lst.trans");
    ObjInstall_session->Install_Status_Flag = 1;
    ObjInstall_session->Transaction_Info_Saved = 1;
  }
  FromManager(EKORU_Manager_Consider_NewManifest);
  EXPECT_EQ((std::vector<std::string>{KORU_NTFY_IMM_PERSIST_01, KORU_NTFY_IMM_PERSIST_01, KORU_NTFY_IMM_PERSIST_03,
                                      KORU_NTFY_IMM_PERSIST_04}),
            Seen());
  {
    KORU_PersistLock lock;
    EXPECT_EQ(0, Obj_PersistData->LST_Parse);
    EXPECT_EQ(0, Obj_PersistData->Pkg_Copied_Flag[3]);
    EXPECT_EQ(0, Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL);
    EXPECT_EQ(0u, Obj_PersistData->Pkg_Total_Size);
    EXPECT_EQ(1u, Obj_PersistData->automatic_update_flag);
    EXPECT_EQ(0, ObjTrans_session->Transaction_flag);
    EXPECT_EQ(0, ObjTrans_session->reserved_1);
    EXPECT_EQ(0, ObjTrans_session->Trans_Install_flag);
    EXPECT_EQ(KORU_MODE_NONE, ObjTrans_session->update_mode);
    EXPECT_STREQ("", ObjTrans_session->LST_File_Name);
    EXPECT_EQ(0, ObjInstall_session->Install_Status_Flag);
    EXPECT_EQ(0, ObjInstall_session->Transaction_Info_Saved);
  }

  // Activating a stored transaction: the install session remembers it, the
  // transaction record is cleared (its install flag stays).
  ClearSeen();
  {
    KORU_PersistLock lock;
    ObjTrans_session->Transaction_flag = 1;
    ObjTrans_session->Trans_Install_flag = 1;
    ObjTrans_session->update_mode = KORU_MODE_XELWAY_CU;
    strcpy(ObjTrans_session->LST_File_Name, "x.trans");
  }
  FromManager(EKORU_Manager_Activate_Transaction);
  EXPECT_EQ((std::vector<std::string>{KORU_NTFY_IMM_PERSIST_04, KORU_NTFY_IMM_PERSIST_03}), Seen());
  EXPECT_TRUE(qflog::Contains("Transaction info saved"));
  KORU_PersistLock lock;
  EXPECT_EQ(1, ObjInstall_session->Transaction_Info_Saved);
  EXPECT_EQ(0, ObjTrans_session->Transaction_flag);
  EXPECT_EQ(1, ObjTrans_session->Trans_Install_flag);
  EXPECT_EQ(KORU_MODE_NONE, ObjTrans_session->update_mode);
  EXPECT_STREQ("", ObjTrans_session->LST_File_Name);
}

TEST_F(InstallThreadTest, ResetPostDilClearsTheFlagAndPublishesTheProgressRecord) {
  {
    KORU_PersistLock lock;
    Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL = 1;
    Obj_PersistData->LST_Parse = 1;
  }
  FromManager(EKORU_Manager_ResetPostDIL);
  EXPECT_EQ(std::vector<std::string>{KORU_NTFY_IMM_PERSIST_01}, Seen());
  KORU_PersistLock lock;
  EXPECT_EQ(0, Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL);
  EXPECT_EQ(1, Obj_PersistData->LST_Parse);
}

// Phone-link callbacks act only during a phone-link update: a late one of an
// abandoned phone-link download must not take over another medium's update.
TEST_F(InstallThreadTest, PhoneLinkCallbacksActOnlyDuringAPhoneLinkUpdate) {
  const uint8_t pause = 1;
  g_usb->preDownload = -2;
  Download(KORU_UPDATE_USB);
  g_usb->ClearCalls();
  FromSender(KORU_APP_NAME, EKORU_Installer_DownloadPauseResponse, &pause, sizeof(pause));
  FromSender(KORU_APP_NAME, EKORU_Installer_DownloadPackageChunk, "a.tar.gz", 9);
  FromSender(KORU_INSTALL_THREAD, EKORU_Installer_ManageDownload);
  EXPECT_TRUE(g_xelway->Calls().empty());
  EXPECT_TRUE(g_usb->Calls().empty());
  EXPECT_EQ(KORU_UPDATE_USB, CurrentType());
  EXPECT_EQ(KORU_UPDATE_USB, KORU_Installer::GetInstallerDataObj()->Update_type);
  {
    KORU_PersistLock lock;
    EXPECT_EQ(KORU_UPDATE_USB, Obj_PersistData->update_type);
  }

  g_xelway->preDownload = -2;
  Download(KORU_UPDATE_XELWAY_CU);
  g_xelway->ClearCalls();
  FromSender(KORU_APP_NAME, EKORU_Installer_DownloadPauseResponse, &pause, sizeof(pause));
  FromSender(KORU_APP_NAME, EKORU_Installer_DownloadPackageChunk, "a.tar.gz", 9);
  FromSender(KORU_INSTALL_THREAD, EKORU_Installer_ManageDownload);
  EXPECT_EQ((std::vector<std::string>{"Initialize 3", "HandleDownloadPauseCallbacks 1", "Initialize 3",
                                      "HandleDownloadCallbacks a.tar.gz", "Initialize 3", "DownloadManager"}),
            g_xelway->Calls());
  EXPECT_TRUE(qflog::Contains("Downloaded Package path = a.tar.gz"));
  EXPECT_EQ(KORU_UPDATE_XELWAY_CU, CurrentType());
}

TEST_F(InstallThreadTest, PhoneLinkPayloadsAreBoundedByTheirRecords) {
  g_xelway->preDownload = -2;
  Download(KORU_UPDATE_XELWAY_CU);
  g_xelway->ClearCalls();
  // A name that fills all 255 bytes is cut at the last one; a longer
  // message is refused, as is a pause answer that is not one byte.
  std::string full(255, 'n');
  FromSender(KORU_APP_NAME, EKORU_Installer_DownloadPackageChunk, full.data(), 255);
  std::string longer(300, 'm');
  FromSender(KORU_APP_NAME, EKORU_Installer_DownloadPackageChunk, longer.data(), 300);
  const uint16_t twoBytes = 1;
  FromSender(KORU_APP_NAME, EKORU_Installer_DownloadPauseResponse, &twoBytes, sizeof(twoBytes));
  EXPECT_EQ((std::vector<std::string>{"Initialize 3", "HandleDownloadCallbacks " + std::string(254, 'n')}),
            g_xelway->Calls());
}

TEST_F(InstallThreadTest, MediumGoneReachesTheInstallerOfTheCurrentUpdateOnly) {
  // Before any update: nobody to tell.
  FromSender(KORU_APP_NAME, DOWNLOAD_MediumDisconnected);
  EXPECT_TRUE(qflog::Contains("Medium used for downloading = 11"));
  EXPECT_TRUE(g_usb->Calls().empty() && g_wifi->Calls().empty() && g_xelway->Calls().empty());

  g_wifi->preDownload = -2;
  Download(KORU_UPDATE_WIFI_CU);
  g_wifi->ClearCalls();
  FromSender(KORU_APP_NAME, DOWNLOAD_MediumDisconnected);
  EXPECT_EQ((std::vector<std::string>{"Initialize 5", "HandleDownloadMediaDisconnected"}), g_wifi->Calls());
  EXPECT_TRUE(g_xelway->Calls().empty());
}

// With no installer registered (as until the network installers exist),
// nothing is served and nothing is answered.
class InstallThreadWithoutInstallers : public InstallThreadTest {
 protected:
  bool WithInstallers() const override { return false; }
};

TEST_F(InstallThreadWithoutInstallers, RequestsFindNoInstallerAndAnswerNothing) {
  Download(KORU_UPDATE_WIFI_CU);
  const KORU_DownloadRequest released{KORU_UPDATE_WIFI_CU, 6};
  FromManager(EKORU_Installer_SetResourceReleaseResponse, &released, sizeof(released));
  const uint8_t fresh = 0;
  FromManager(EKORU_Manager_InstallRequest, &fresh, sizeof(fresh));
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Failed to get Installer Object for Given UpdateType=5"));
  EXPECT_TRUE(qflog::Contains("Problem in resuming Installation."));
  EXPECT_TRUE(ToManager().empty());
  EXPECT_TRUE(ReceivedBy(*m_diag, DIAG_DID_RESPONSE).empty());
}

// A record update that does not reach storage is reported by its handler.
class InstallThreadWithoutPersistence : public InstallThreadTest {
 protected:
  bool WithPersistence() const override { return false; }
};

TEST_F(InstallThreadWithoutPersistence, LostPublicationsAreReported) {
  ASSERT_TRUE(OnInstallThread([](InstallerManager* m) {
    HANDLE h = WexGetAppHandle();
    EXPECT_EQ(eKoruStatusFail, m->OnResetPostDil(h));
    EXPECT_EQ(eKoruStatusFail, m->OnNewWXCuManifest(h));
    EXPECT_EQ(eKoruStatusFail, m->OnTransactionWXCU(h));
  }));
  // The records in memory hold the change all the same.
  KORU_PersistLock lock;
  EXPECT_EQ(1, ObjInstall_session->Transaction_Info_Saved);
  EXPECT_EQ(KORU_MODE_NONE, ObjTrans_session->update_mode);
}

// Start and stop on a thread of their own name, called directly.
namespace {
eWexStatus NoInit(HANDLE) { return 0; }
}  // namespace

TEST(InstallThreadStartStop, StartAttachesTheTablesAndASecondStopOnlyDetaches) {
  testing_support::AppRunner app(NoInit, KORU_INSTALL_THREAD);
  ASSERT_TRUE(app.Started());
  EXPECT_EQ(eKoruStatusInvldHandle, Koru_InstallOnStart(nullptr));
  EXPECT_EQ(eKoruStatusInvldHandle, Koru_InstallOnStop(nullptr));
  ASSERT_TRUE(wexhost::RunOn(KORU_INSTALL_THREAD, [](HANDLE h) {
    // The current message is no start data: only logged.
    EXPECT_EQ(0, Koru_InstallOnStart(h));
    EXPECT_TRUE(qflog::Contains("\n WexGetMsgData Failed...\n"));
    EXPECT_NE(nullptr, WexGetThreadSpecificData(h));
    // Stop frees the manager and detaches the thread's own row.
    EXPECT_EQ(0, Koru_InstallOnStop(h));
    EXPECT_EQ(nullptr, WexGetThreadSpecificData(h));
    EXPECT_NE(0, Koru_InstallOnStop(h));  // nothing left to detach
  }));
}

// A resumed installation can end before the user's request, made while it
// ran, reaches the install thread: the request's reset must not take back
// the post-update log that installation asked for.
TEST_F(InstallThreadTest, ResetPostDilAfterThisRunsInstallationKeepsItsAsk) {
  unlink(KORU_CACHE_DIR "CU_BOM.lst");
  KORU_Installer::m_bYetToActivate_flag = 1;
  ASSERT_TRUE(OnInstallThread([&](InstallerManager* m) {
    m->ReportInstallResult(m->GetInstallerObject(KORU_UPDATE_WIFI_CU), KORU_SUCCESS);
  }));
  FromManager(EKORU_Manager_ResetPostDIL);
  KORU_PersistLock lock;
  EXPECT_EQ(1, Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL);
}
