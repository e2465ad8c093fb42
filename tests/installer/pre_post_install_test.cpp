// Pre-installation's outcome, driven through the download request with a
// recording installer, and post-installation on a parsed directive.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "installer/koru_install_steps.h"
#include "koru/koru_byte_order.h"
#include "platform/koru_unit_probes.h"
#include "usb_fixture.h"

using install_testing::InstallThreadTest;
using install_testing::UsbInstallTest;
using install_testing::g_usb;
using testing_support::FakePeer;
using testing_support::Received;
using usb_testing::Exists;
using usb_testing::WriteFile;

namespace {

using Message = std::pair<uint32_t, std::vector<uint8_t>>;

// Builds a message payload of 32-bit little-endian words, whatever the host's byte order:
// Words({6}) is the bytes 6, 0, 0, 0.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    uint8_t b[4];
    KORU_PutLe32(b, w);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

// Reduces the received messages to command and payload, so that a whole sequence, its order
// included, can be compared with one ==.
std::vector<Message> Messages(const std::vector<Received>& received) {
  std::vector<Message> out;
  for (const Received& r : received) out.emplace_back(r.cmd, r.data);
  return out;
}

}  // namespace

class PreInstallTest : public InstallThreadTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, since the steps below use its manager peer and the recording
    // installer.
    InstallThreadTest::SetUp();
    m_nav.reset(new FakePeer(KORU_NAV_NAME));
    m_vca.reset(new FakePeer(KORU_VCA_NAME));
    // The first request of a process clears the directive flags; the ones
    // after it find the directive parsed.
    g_usb->preDownload = -2;
    Download(KORU_UPDATE_USB);
    g_usb->preDownload = 0;
    // Drops the answers to that first request, so that a test sees the messages of its own
    // requests only.
    m_mgr->Clear();
  }
  void TearDown() override {
    // The peers go before the base fixture, in the reverse order of their creation.
    m_vca.reset();
    m_nav.reset();
    InstallThreadTest::TearDown();
  }
  static void SetParsed(uint8_t copied, uint8_t transaction) {
    // Held until the function returns, so the four flags change together and the lock is free
    // again when the caller sends its request.
    KORU_PersistLock lock;
    Obj_PersistData->LST_Parse = Obj_PersistData->LST_Validation = 1;
    Obj_PersistData->Copy_to_cache_flag = copied;
    ObjTrans_session->Transaction_flag = transaction;
  }

  std::unique_ptr<FakePeer> m_nav;
  std::unique_ptr<FakePeer> m_vca;
};

TEST_F(PreInstallTest, TheOutcomeOfPreInstallationReachesTheManagerAndTheResourceOwners) {
  // space and download are the answers that the recording installer gives, and second is the
  // second argument of the request. released and copied are the state found from before, and the
  // rest is what must come out.
  struct Case {
    const char* name;
    uint32_t space;
    uint32_t second;
    uint8_t released;
    uint8_t copied;
    uint32_t download;
    bool voiceNavImage;
    std::vector<Message> toManager;
    size_t navReleases, vcaReleases, vcaRestarts;
    bool downloaded;
  };
  const uint32_t kFresh = KORU_DOWNLOAD_REQUEST_FRESH;
  const Message vhm{EKORU_Manager_StartVHM, {}};
  const Message success{EKORU_Manager_DownloadSuccess, {}};
  // The word in the wait response, 6 for a map and 7 for a navigation voice, is what the repeated
  // request brings back as second, and with it the release is not asked for again. In the failure
  // messages the second word is 4 when the space check stops the request and 1 when the copy fails
  // or is skipped as already done.
  const Case cases[] = {
      {"already processed", LST_ALREADY_PROCESSED, kFresh, 0, 0, 0, false,
       {{EKORU_Manager_LSTAlreadyProcessed, {}}}, 0, 0, 0, false},
      {"a map needs the navigation and voice resources", RESOURCE_RELEASE_MAP, kFresh, 0, 0, 0, false,
       {{EKORU_Manager_WaitforResourceReleaseResponse, Words({6})}}, 1, 1, 0, false},
      {"the repeated request after the release sends nothing", RESOURCE_RELEASE_MAP, 6, 1, 0, 0, false, {}, 0, 0, 0,
       false},
      {"a fresh request forgets an earlier release", RESOURCE_RELEASE_MAP, kFresh, 1, 0, 0, false,
       {{EKORU_Manager_WaitforResourceReleaseResponse, Words({6})}}, 1, 1, 0, false},
      {"a navigation-voice package needs the voice resources", RESOURCE_RELEASE_NAV_VOICE, kFresh, 0, 0, 0, false,
       {{EKORU_Manager_WaitforResourceReleaseResponse, Words({7})}}, 0, 1, 0, false},
      {"no room", MEM_NOSPACE_TO_COPY, kFresh, 0, 0, 0, false,
       {{EKORU_Manager_DownloadFail, Words({MEM_NOSPACE_TO_COPY, 4, 0})}}, 0, 0, 0, false},
      {"the copy succeeds", KORU_SUCCESS, kFresh, 0, 0, KORU_SUCCESS, false, {vhm, success}, 0, 0, 0, true},
      {"the copy fails", KORU_SUCCESS, kFresh, 0, 0, PKG_COPY_FAILED, false,
       {vhm, {EKORU_Manager_DownloadFail, Words({PKG_COPY_FAILED, 1, 0})}}, 0, 0, 0, true},
      {"the download goes on by callbacks", KORU_SUCCESS, kFresh, 0, 0, DWNLD_BY_CALLBACK, false, {vhm}, 0, 0, 0, true},
      {"a finished copy is not repeated", KORU_SUCCESS, kFresh, 0, 1, KORU_SUCCESS, false,
       {{EKORU_Manager_DownloadFail, Words({KORU_ERROR, 1, 0})}}, 0, 0, 0, false},
      {"the navigation voice's room is made", KORU_SUCCESS, 7, 1, 0, KORU_SUCCESS, true, {vhm, success}, 0, 0, 1, true},
      {"no voice_nav.img to delete: the copy starts all the same", KORU_SUCCESS, 7, 1, 0, KORU_SUCCESS, false,
       {vhm, success}, 0, 0, 0, true},
  };
  // The installer and the persisted flags are shared by the cases, so each case sets every input
  // and clears every recorder before its request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetParsed(c.copied, 0);
    // Created for one case only. The check below that the image is absent therefore proves the
    // deletion there and holds trivially elsewhere.
    if (c.voiceNavImage) WriteFile(KORU_VOICE_NAV_IMAGE, "v");
    g_usb->space = c.space;
    g_usb->download = c.download;
    g_usb->m_bResource_released = c.released;
    g_usb->ClearCalls();
    m_mgr->Clear();
    m_nav->Clear();
    m_vca->Clear();
    Download(KORU_UPDATE_USB, c.second);
    // The exact sequence is compared, so StartVHM has to arrive before the outcome of the copy.
    EXPECT_EQ(c.toManager, Messages(ToManager()));
    EXPECT_EQ(c.navReleases, ReceivedBy(*m_nav, KORU_RELEASE_RESOURCE_REQ).size());
    EXPECT_EQ(c.vcaReleases, ReceivedBy(*m_vca, KORU_RELEASE_RESOURCE_REQ).size());
    EXPECT_EQ(c.vcaRestarts, ReceivedBy(*m_vca, KORU_VCA_RESTART).size());
    EXPECT_EQ(c.downloaded, g_usb->Called("DownloadPackages"));
    EXPECT_FALSE(Exists(KORU_VOICE_NAV_IMAGE));
    // Taken after the messages were collected and released at the end of the iteration, before
    // SetParsed locks again for the next case.
    KORU_PersistLock lock;
    // The flag is 1 after a copy that succeeded now or earlier. A download that goes on by
    // callbacks leaves it at 0, because its end is not known yet.
    EXPECT_EQ(c.download == KORU_SUCCESS && (c.downloaded || c.copied) ? 1 : 0, Obj_PersistData->Copy_to_cache_flag);
  }
}

TEST_F(PreInstallTest, AReleaseRequestThatCannotBeSentFailsTheDownload) {
  // With the navigation peer gone, the release request has no receiver. The manager has been told
  // to wait by then, so the failure follows as a second message.
  m_nav.reset();
  SetParsed(0, 0);
  g_usb->space = RESOURCE_RELEASE_MAP;
  Download(KORU_UPDATE_USB);
  EXPECT_EQ((std::vector<Message>{{EKORU_Manager_WaitforResourceReleaseResponse, Words({6})},
                                  {EKORU_Manager_DownloadFail, Words({RESOURCE_RELEASE_MAP, 4, 0})}}),
            Messages(ToManager()));
  // The navigation-voice release goes to the voice peer alone, so that is the one that has to be
  // missing here.
  m_vca.reset();
  m_mgr->Clear();
  g_usb->space = RESOURCE_RELEASE_NAV_VOICE;
  Download(KORU_UPDATE_USB);
  EXPECT_EQ((std::vector<Message>{{EKORU_Manager_WaitforResourceReleaseResponse, Words({7})},
                                  {EKORU_Manager_DownloadFail, Words({RESOURCE_RELEASE_NAV_VOICE, 4, 0})}}),
            Messages(ToManager()));
}

TEST_F(PreInstallTest, AFailureInsideATransactionClosesIt) {
  // A failed copy.
  SetParsed(0, 1);
  g_usb->download = PKG_COPY_FAILED;
  Download(KORU_UPDATE_USB);
  {
    // Closing the transaction also resets the parsed flag, so the next request has to parse the
    // directive anew; the second half of the test builds on that.
    KORU_PersistLock lock;
    EXPECT_EQ(0, ObjTrans_session->Transaction_flag);
    EXPECT_EQ(KORU_MODE_NONE, ObjTrans_session->update_mode);
    EXPECT_EQ(0, Obj_PersistData->LST_Parse);
    EXPECT_EQ(1, Obj_PersistData->ObjSessionStatus.Binary_Download_Failure);
  }
  const std::vector<std::string> seen = Seen();
  // The closed transaction has to be published as well as changed in memory.
  EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), KORU_NTFY_IMM_PERSIST_03));

  // A directive that cannot be parsed (the recording installer names none).
  {
    KORU_PersistLock lock;
    // Opens the transaction again and clears the failure mark, so that the values checked at the
    // end can only come from the second failure.
    ObjTrans_session->Transaction_flag = 1;
    Obj_PersistData->ObjSessionStatus.Binary_Download_Failure = 0;
  }
  // The copy's failure has reached the manager before the next step starts.
  EXPECT_EQ(1u, ToManager(EKORU_Manager_DownloadFail).size());
  m_mgr->Clear();
  Download(KORU_UPDATE_USB);
  const std::vector<Message> parseFailed = {{EKORU_Manager_DownloadFail, Words({KORU_ERROR, 4, 0})}};
  EXPECT_EQ(parseFailed, Messages(ToManager()));
  KORU_PersistLock lock;
  EXPECT_EQ(0, ObjTrans_session->Transaction_flag);
  EXPECT_EQ(1, Obj_PersistData->ObjSessionStatus.Binary_Download_Failure);
}

TEST_F(PreInstallTest, AMissingPackageFileOfAProvisioningClearsTheDirectiveFlags) {
  struct Case {
    uint32_t type;
    uint8_t parseAfter;
    size_t dtcBits;
  };
  // The same missing file is treated differently by update type: a plain USB update keeps the
  // directive flags, while a provisioning clears both and also sends one message to the
  // diagnostics peer.
  for (const Case& c : {Case{KORU_UPDATE_USB, 1, 0}, Case{KORU_UPDATE_USB_PROVISIONING, 0, 1}}) {
    SCOPED_TRACE(c.type);
    SetParsed(0, 0);
    g_usb->download = LST_PKG_FILE_NOT_FOUND;
    m_diag->Clear();
    Download(c.type);
    {
      KORU_PersistLock lock;
      EXPECT_EQ(c.parseAfter, Obj_PersistData->LST_Parse);
      EXPECT_EQ(c.parseAfter, Obj_PersistData->LST_Validation);
    }
    const std::vector<Received> dtc = ReceivedBy(*m_diag, KORU_DIAG_SET_DTC_BIT);
    // Fatal, since the payload check below indexes the first message.
    ASSERT_EQ(c.dtcBits, dtc.size());
    if (c.dtcBits) {
      EXPECT_EQ(Words({6, 1}), dtc[0].data);
    }
  }
}

// ---------------------------------------------------------------------------

TEST_F(UsbInstallTest, PostInstallationEndsTheUpdateByTheResultAndTheOptions) {
  struct Case {
    const char* name;
    std::string options;
    uint32_t result;
    uint32_t mode;
    uint8_t mapFlag;
    bool fromStick;  // lst_filepath names the stick's directive file
    std::vector<Message> toHmi;
    std::vector<uint32_t> pauses;
    bool reboot;
    bool renamed;
  };
  const Message popup{KORU_MSG_REBOOTING, {}};
  // The completion message carries 1 for the background map update and 0 for the others that send
  // it. The 2000 pause comes in every case, even after a failure, and the 10000 one only together
  // with the pop-up. A reboot does not imply a pop-up: the silent update restarts without one.
  const Case cases[] = {
      {"a failure only cleans up", "RenameLst", INSTALL_ERROR, KORU_MODE_USB, 0, true, {}, {2000}, false, false},
      {"a USB update completes and reboots after the pop-up", "RenameLst", KORU_SUCCESS, KORU_MODE_USB, 0, true,
       {{KORU_MSG_INSTALLATION_COMPLETED, Words({0})}, popup}, {2000, 10000}, true, true},
      {"a background map update", "AutoInstall", KORU_SUCCESS, KORU_MODE_USB_PROVISIONING, 1, true,
       {{KORU_MSG_INSTALLATION_COMPLETED, Words({1})}, popup}, {2000, 10000}, true, false},
      {"a silent update reboots without the pop-up", "Silent", KORU_SUCCESS, KORU_MODE_USB, 0, true, {}, {2000}, true,
       false},
      {"a network update sends no completion", "AutoInstall", KORU_SUCCESS, KORU_MODE_WIFI_CU, 0, true, {popup},
       {2000, 10000}, true, false},
      {"Delay keeps the unit running", "Delay , RenameLst", KORU_SUCCESS, KORU_MODE_USB, 0, true,
       {{KORU_MSG_INSTALLATION_COMPLETED, Words({0})}}, {2000}, false, true},
      {"a resumed update has no stick file to rename", "Delay , RenameLst", KORU_SUCCESS, KORU_MODE_USB, 0, false,
       {{KORU_MSG_INSTALLATION_COMPLETED, Words({0})}}, {2000}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left. An old install.lst.old would push the next rename to
    // .old1 and make the check for .old pass without any rename.
    usb_testing::Run({"sh", "-c", "rm -f /fs/usb0/install.lst*"});
    ASSERT_EQ(KORU_SUCCESS, Intake("[ZELLMk9.0_ALL]\nOpen1 = ZellDepot\\a.tar.gz\nOpen2 = ZellDepot\\b.tar.gz\n"
                                   "Options = " + c.options + "\n"));
    // An empty path stands for an update resumed without the stick; the file itself is still there
    // and has to keep its name.
    if (!c.fromStick) memset(lst_filepath, 0, sizeof(lst_filepath));
    // Of the section's two packages only this one is put in the cache, so the clean-up also meets
    // a name without a file. The other archive is not in the directive and must not be touched.
    WriteFile(KORU_INSTALL_CACHE_DIR "a.tar.gz", "a");
    WriteFile(KORU_INSTALL_CACHE_DIR "other.tar.gz", "o");
    InstallerData* data = KORU_Installer::GetInstallerDataObj();
    data->set_UpdateMode_type(c.mode);
    data->map_update_flag = c.mapFlag;
    data->InstallTimes->pkg_installed[0] = data->InstallTimes->pkg_installed[1] = 1;
    {
      KORU_PersistLock lock;
      Obj_PersistData->Copy_to_cache_flag = Obj_PersistData->Install_flag = 1;
      Obj_PersistData->Pkg_Installed_Flag[0] = 1;
    }
    m_hmi->Clear();
    m_pm->Clear();
    // Forgets the pauses recorded so far, because the list is compared exactly.
    testing_support::TestEnv::Clear();
    KORU_UsbInstaller* usb = Usb();
    data->set_UpdateMode_type(c.mode);
    // Starts at -1, so that a step that never ran cannot pass for a success.
    int rc = -1;
    OnInstallThread([&](InstallerManager*) { rc = koru_instlprocess_post_installation(usb, c.result); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(c.toHmi, Messages(ReceivedBy(*m_hmi)));
    const std::vector<Received> reboot = ReceivedBy(*m_pm, COLD_REBOOT_CMD);
    EXPECT_EQ(c.reboot ? 1u : 0u, reboot.size());
    if (!reboot.empty()) {
      EXPECT_EQ(Words({0}), reboot[0].data);
    }
    EXPECT_EQ(c.pauses, testing_support::TestEnv::Pauses());
    EXPECT_EQ(c.renamed, Exists("/fs/usb0/install.lst.old"));
    // Together with the line above: exactly one of the two names exists, so the file was moved and
    // neither copied nor lost.
    EXPECT_NE(c.renamed, Exists("/fs/usb0/install.lst"));
    // The section's packages leave the cache; the progress is cleared.
    EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "a.tar.gz"));
    EXPECT_TRUE(Exists(KORU_INSTALL_CACHE_DIR "other.tar.gz"));
    EXPECT_EQ(0, data->InstallTimes->pkg_installed[0]);
    const PersistData p = Persisted();
    EXPECT_EQ(0, p.Copy_to_cache_flag);
    EXPECT_EQ(0, p.Install_flag);
    EXPECT_EQ(0, p.Pkg_Installed_Flag[0]);
  }
}

TEST_F(UsbInstallTest, AnEightGigabyteUnitWithoutGracenotesReportsABackgroundUpdateOnlyInATransaction) {
  // A global switch, set back at the end so that it does not reach the tests that run afterwards.
  g_is8gbautotrigger = 1;
  KORU_UsbInstaller* usb = Usb();
  for (uint8_t transaction : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(transaction));
    // The directive has no AutoInstall, so a reported background update has to come from the open
    // transaction. Delay keeps the reboot and its pop-up out of the messages.
    ASSERT_EQ(KORU_SUCCESS, Intake("[ZELLMk9.0_ALL]\nOpen1 = a.tar.gz\nOptions = Delay\n"));
    {
      KORU_PersistLock lock;
      ObjTrans_session->Transaction_flag = transaction;
    }
    m_hmi->Clear();
    OnInstallThread([&](InstallerManager*) { koru_instlprocess_post_installation(usb, KORU_SUCCESS); });
    // The word equals the transaction flag: 0 outside a transaction and 1 inside one.
    EXPECT_EQ((std::vector<Message>{{KORU_MSG_INSTALLATION_COMPLETED, Words({transaction})}}),
              Messages(ReceivedBy(*m_hmi)));
  }
  g_is8gbautotrigger = 0;
}
