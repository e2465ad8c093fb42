// The install command's resume and cache steps, what it reports for each
// outcome of the core installation, and the clean-up when the update type
// changes (directive flags, caches, directive files).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/koru_cache.h"
#include "install_thread_fixture.h"
#include "installer/koru_install_thread.h"
#include "koru/koru_ids.h"
#include "koru/koru_types.h"
#include "platform/koru_globals.h"
#include "platform/koru_persist.h"
#include "wex/qf_log.h"

using install_testing::g_usb;
using install_testing::g_wifi;
using install_testing::g_xelway;
using install_testing::InstallThreadTest;
using install_testing::RecordingInstaller;
using testing_support::Received;

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
// Leaves one byte, which is enough for moves and deletions but is no readable package. The stream
// closes at the end of the statement, so the file is complete before the next line runs.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// The payload is the raw structure, so its size is checked before the bytes are read as one.
KORU_ErrorInfo ErrorInfo(const Received& r) {
  EXPECT_EQ(sizeof(KORU_ErrorInfo), r.data.size());
  return r.As<KORU_ErrorInfo>();
}

// Gives the installer data a selected section of `names.size()` packages.
void SetSection(const std::vector<std::string>& names, const std::string& folder) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  KORU_Lst* lst = data->get_lstObj_pointer();
  // Earlier sections are dropped first, so packages of a previous call do not stay selected.
  lst->Reset_Lst_Sections();
  lst->set_ObjSection_value(KORU_SECTION_ALL);
  lst->set_Section_version_value(KORU_SECTION_ALL);
  // The count has to match the slots filled below, as it tells how many of them belong to the
  // section.
  lst->get_Section(KORU_SECTION_ALL)->Open_count = static_cast<int>(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    data->packagename[i] = names[i];
    // The folder is put in front without a separator and must end with a slash.
    data->copy_to_cache[i] = folder + names[i];
  }
}

// Both directive flags are set to 1 along with the type, so a later 0 proves that the code under
// test cleared them.
void SetPersistedType(uint32_t type) {
  KORU_PersistLock lock;
  Obj_PersistData->update_type = type;
  Obj_PersistData->LST_Parse = 1;
  Obj_PersistData->LST_Validation = 1;
}

}  // namespace

TEST_F(InstallThreadTest, ResumeTakesTheInstallerOfThePersistedType) {
  // The install request carries one byte: 1 asks for a resume, 0 for a fresh installation.
  const uint8_t resume = 1;
  // Nothing persisted: no installer, nothing sent.
  SetPersistedType(KORU_UPDATE_NONE);
  FromManager(EKORU_Manager_InstallRequest, &resume, sizeof(resume));
  EXPECT_TRUE(qflog::Contains("Failed to get update_type from Obj_PersistData! Cannot resume Installation!!"));
  EXPECT_TRUE(ToManager().empty());

  // The installer's set-up fails: reported as a pre-installation failure
  // with the current type; the directive is to be parsed again.
  SetPersistedType(KORU_UPDATE_USB_PROVISIONING);
  // Scripts the result of PreInstallMediumSpecific, the second of the two calls expected below.
  // The resume stops there.
  g_usb->preInstall = VER_ESN_MISMATCH;
  FromManager(EKORU_Manager_InstallRequest, &resume, sizeof(resume));
  // This has to end the test on failure, because the next line takes the first element.
  ASSERT_EQ(1u, ToManager(EKORU_Manager_InstallFail).size());
  const KORU_ErrorInfo fail = ErrorInfo(ToManager(EKORU_Manager_InstallFail)[0]);
  EXPECT_EQ(VER_ESN_MISMATCH, fail.error_code);
  EXPECT_EQ(KORU_PHASE_PRE_INSTALLATION, fail.phase);
  EXPECT_EQ(KORU_UPDATE_USB_PROVISIONING, fail.update_type);
  EXPECT_TRUE(qflog::Contains("Problem in resuming Installation."));
  EXPECT_EQ((std::vector<std::string>{"Initialize 1", "PreInstallMediumSpecific 1"}), g_usb->Calls());
  EXPECT_EQ(1, KORU_Installer::GetInstallerDataObj()->resume_flag);
  {
    KORU_PersistLock lock;
    EXPECT_EQ(0, Obj_PersistData->LST_Parse);
    EXPECT_EQ(0, Obj_PersistData->LST_Validation);
  }

  // Set up: VHM mode is asked for, except for a single utility package.
  m_mgr->Clear();
  // The persisted type is still USB provisioning from the failed try, so only the scripted result
  // differs.
  g_usb->preInstall = KORU_SUCCESS;
  FromManager(EKORU_Manager_InstallRequest, &resume, sizeof(resume));
  EXPECT_EQ(1u, ToManager(EKORU_Manager_StartVHM).size());
  // Without this the request for VHM mode from the resume before would be counted again.
  m_mgr->Clear();
  g_usb->onlyOneUtility = true;
  FromManager(EKORU_Manager_InstallRequest, &resume, sizeof(resume));
  EXPECT_EQ(0u, ToManager(EKORU_Manager_StartVHM).size());

  // A resume that is not exactly one byte is not read.
  g_usb->ClearCalls();
  // The value is 1 as in a valid resume, so only the size can be the ground for refusing it.
  const uint16_t twoBytes = 1;
  FromManager(EKORU_Manager_InstallRequest, &twoBytes, sizeof(twoBytes));
  EXPECT_TRUE(qflog::Contains("WexGetMsgData Is resume  Update info failed"));
  // The installer is still initialised, but its pre-installation step is not reached.
  EXPECT_EQ(std::vector<std::string>{"Initialize 1"}, g_usb->Calls());
}

TEST_F(InstallThreadTest, NetworkPackagesMoveIntoTheInstallCacheBeforeInstallation) {
  const std::string downloads = KORU_CACHE_DIR;
  g_wifi->preDownload = -2;
  // Makes WiFi provisioning the current type, which the fresh installation below goes by; a resume
  // takes the persisted type instead.
  Download(KORU_UPDATE_WIFI_PROVISIONING);
  Touch(downloads + "a.tar.gz");
  Touch(downloads + "b.tar.gz");
  // The second package has no file. It stands between two that do, so the third shows that one
  // failed move does not end the loop. The section is set on the install thread, which is the one
  // that works with this data.
  OnInstallThread([&](InstallerManager*) { SetSection({"a.tar.gz", "missing.tar.gz", "b.tar.gz"}, downloads); });
  const uint8_t fresh = 0;
  FromManager(EKORU_Manager_InstallRequest, &fresh, sizeof(fresh));
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  // Moved before the installation; post-installation has removed them again.
  for (const char* name : {"a.tar.gz", "b.tar.gz"}) {
    // The log is the evidence of the move, because the moved files are gone again by the time the
    // test looks.
    EXPECT_TRUE(qflog::Contains("SWHOOK::Moved package successfully from " + downloads + name + " to " +
                                KORU_INSTALL_CACHE_DIR + name));
    EXPECT_FALSE(Exists(std::string(KORU_INSTALL_CACHE_DIR) + name));
  }
  EXPECT_FALSE(Exists(downloads + "a.tar.gz"));
  EXPECT_EQ(KORU_INSTALL_CACHE_DIR "a.tar.gz", data->copy_to_cache[0]);
  EXPECT_EQ(downloads + "missing.tar.gz", data->copy_to_cache[1]);  // failed move keeps its path
  EXPECT_EQ(KORU_INSTALL_CACHE_DIR "b.tar.gz", data->copy_to_cache[2]);
  EXPECT_TRUE(qflog::Contains("SWHOOK::Moving package from " + downloads + "missing.tar.gz to " KORU_INSTALL_CACHE_DIR
                              "missing.tar.gz failed."));

  // A resume only takes the install cache's paths.
  SetPersistedType(KORU_UPDATE_WIFI_PROVISIONING);
  // "c.tar.gz" is in neither folder, so the path is switched on a resume without a file to move.
  // "e.tar.gz" below does lie in the download folder and is moved.
  OnInstallThread([&](InstallerManager*) { SetSection({"c.tar.gz"}, downloads); });
  const uint8_t resume = 1;
  FromManager(EKORU_Manager_InstallRequest, &resume, sizeof(resume));
  EXPECT_EQ(KORU_INSTALL_CACHE_DIR "c.tar.gz", data->copy_to_cache[0]);
  // One the power cut caught before its move was durable is moved now.
  Touch(downloads + "e.tar.gz");
  OnInstallThread([&](InstallerManager*) { SetSection({"e.tar.gz"}, downloads); });
  FromManager(EKORU_Manager_InstallRequest, &resume, sizeof(resume));
  EXPECT_TRUE(qflog::Contains("SWHOOK::Moved package successfully from " + downloads + "e.tar.gz to " +
                              KORU_INSTALL_CACHE_DIR + "e.tar.gz"));
  EXPECT_FALSE(Exists(downloads + "e.tar.gz"));
  EXPECT_EQ(KORU_INSTALL_CACHE_DIR "e.tar.gz", data->copy_to_cache[0]);

  // A USB update's packages stay where the copy put them.
  g_usb->preDownload = -2;
  Download(KORU_UPDATE_USB);
  // Created after the change to USB, because leaving a network type clears that family's cache.
  Touch(downloads + "d.tar.gz");
  OnInstallThread([&](InstallerManager*) { SetSection({"d.tar.gz"}, downloads); });
  FromManager(EKORU_Manager_InstallRequest, &fresh, sizeof(fresh));
  // (Its version file cannot be read, so the failed validation removes it.)
  EXPECT_FALSE(Exists(std::string(KORU_INSTALL_CACHE_DIR) + "d.tar.gz"));
  // The path still names the download folder, unlike the network packages above, whose paths
  // changed with the move.
  EXPECT_EQ(downloads + "d.tar.gz", data->copy_to_cache[0]);
}

// No installation runs here. Each row hands a finished result code to ReportInstallResult and
// compares the messages to the manager, the publications and one persisted flag. A paused
// installation is neither success nor failure, so it sends and publishes nothing.
TEST_F(InstallThreadTest, InstallOutcomeReachesTheManagerByCode) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t code;
    bool manifestLeft;
    std::vector<uint32_t> sent;
    std::vector<std::string> published;  // post-installation resets the progress last
    uint8_t postDil;
  };
  // The persisted flag needs both a phone-link or WiFi CU success and a consumed manifest: the USB
  // row has no manifest either and expects 0, and the WiFi row with its manifest left expects 0
  // too. Only the phone-link row meets both, and its extra publications come before the reset of
  // the progress.
  const Case cases[] = {
      {"pop-up utility paused it", KORU_UPDATE_USB, INSTL_PAUSED_POPUP_UTILITY, false, {}, {}, 0},
      {"failure", KORU_UPDATE_WIFI_CU, SCRIPT_INSTALL_ERROR, false, {EKORU_Manager_InstallFail},
       {KORU_NTFY_IMM_PERSIST_01}, 0},
      {"USB success", KORU_UPDATE_USB, KORU_SUCCESS, false, {EKORU_Manager_InstallSuccess},
       {KORU_NTFY_IMM_PERSIST_01}, 0},
      {"phone-link success, manifest consumed", KORU_UPDATE_XELWAY_CU, KORU_SUCCESS, false,
       {EKORU_Manager_InstallSuccess},
       {KORU_NTFY_IMM_PERSIST_01, KORU_NTFY_IMM_PERSIST_06, KORU_NTFY_IGNITION_COUNT, KORU_NTFY_IMM_PERSIST_01}, 1},
      {"WiFi success, manifest still there", KORU_UPDATE_WIFI_CU, KORU_SUCCESS, true,
       {EKORU_Manager_InstallSuccess}, {KORU_NTFY_IMM_PERSIST_01}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row sets up the manifest itself, since the file may be left from the row before.
    if (c.manifestLeft) Touch(KORU_CACHE_DIR "CU_BOM.lst");
    else unlink(KORU_CACHE_DIR "CU_BOM.lst");
    {
      KORU_PersistLock lock;
      // Back to 0, so a 1 at the end of the row was set by this report.
      Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL = 0;
    }
    // The flag is static and carries over between rows, so each row starts with it at 1.
    KORU_Installer::m_bYetToActivate_flag = 1;
    m_mgr->Clear();
    // Comes after the preparations, so only publications caused by the report are compared.
    ClearSeen();
    ASSERT_TRUE(OnInstallThread([&](InstallerManager* m) {
      KORU_Installer* installer = m->GetInstallerObject(c.type);
      m->ReportInstallResult(installer, c.code);
    }));
    std::vector<uint32_t> sent;
    for (const Received& r : ToManager()) {
      EXPECT_EQ(KORU_INSTALL_THREAD, r.source);
      sent.push_back(r.cmd);
    }
    // Compares the whole sequence, so an extra message fails as well as an absent one. The two
    // loops below can therefore run zero times without hiding a lost report.
    EXPECT_EQ(c.sent, sent);
    for (const Received& r : ToManager(EKORU_Manager_InstallFail)) {
      const KORU_ErrorInfo info = ErrorInfo(r);
      EXPECT_EQ(c.code, info.error_code);
      EXPECT_EQ(KORU_PHASE_INSTALLATION, info.phase);
      EXPECT_EQ(c.type, info.update_type);
    }
    for (const Received& r : ToManager(EKORU_Manager_InstallSuccess)) {
      EXPECT_EQ(std::vector<uint8_t>{1}, r.data);
    }
    // Order and repetition count: the phone-link row expects KORU_NTFY_IMM_PERSIST_01 both first
    // and last.
    EXPECT_EQ(c.published, Seen());
    KORU_PersistLock lock;
    EXPECT_EQ(c.postDil, Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL);
  }
}

// Which clean-up a download request starts with, by the update type before
// and after.
TEST_F(InstallThreadTest, ChangeOfUpdateTypeClearsTheOtherFamilysCache) {
  for (RecordingInstaller* i : {g_usb, g_wifi, g_xelway}) i->preDownload = -2;
  // The two clean-ups are seen in different ways: the network one by its log text, the USB one by
  // the copied package vanishing from the install cache.
  struct Case {
    uint32_t type;
    bool networkCacheCleared;
    bool usbCopiesCleared;
  };
  // The first request (no type yet) clears the directive flags only.
  const Case cases[] = {
      {KORU_UPDATE_WIFI_CU, false, false},          // 11 -> 5
      {KORU_UPDATE_USB, true, false},               // 5 -> 0
      {KORU_UPDATE_USB_PROVISIONING, false, false}, // 0 -> 1
      {KORU_UPDATE_WIFI_CU, false, true},           // 1 -> 5
      {KORU_UPDATE_XELWAY_CU, false, false},        // 5 -> 3
  };
  // The rows form a chain, each starting from the type the row before left behind: 11, 5, 0, 1, 5,
  // 3. Moving or adding a row changes what the next one has to expect.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Put back in every row because a clean-up may have deleted it.
    Touch(KORU_INSTALL_CACHE_DIR "copied.tar.gz");
    {
      KORU_PersistLock lock;
      Obj_PersistData->LST_Parse = 1;
      Obj_PersistData->LST_Validation = 1;
    }
    // Has to be read before the request, which replaces it.
    const uint32_t before = CurrentType();
    // The log collects over the rows, so an old line would otherwise pass for this row's clean-up.
    qflog::Clear();
    Download(c.type);
    EXPECT_EQ(c.networkCacheCleared, qflog::Contains("SWHOOK: Switch from CU to USB update"));
    EXPECT_EQ(c.usbCopiesCleared, !Exists(KORU_INSTALL_CACHE_DIR "copied.tar.gz"));
    // The flags fall on the very first request and on a change between the USB and network
    // families. Going from 0 to 1 or from 5 to 3 stays within a family, so both flags keep their 1
    // and a directive already parsed remains valid.
    const bool familyChanged = before == KORU_UPDATE_NONE || c.networkCacheCleared || c.usbCopiesCleared;
    KORU_PersistLock lock;
    EXPECT_EQ(familyChanged ? 0 : 1, Obj_PersistData->LST_Parse);
    EXPECT_EQ(familyChanged ? 0 : 1, Obj_PersistData->LST_Validation);
  }
}

TEST_F(InstallThreadTest, DirectiveFilesOfOtherTypesAreDeletedWithTheirCompanions) {
  memset(vindata, 0, sizeof(vindata));
  // Copies the 17 characters of the VIN without a terminator; the array was zeroed before, so
  // nothing of an earlier value is left behind them.
  memcpy(vindata, "1HGCM82633A004352", 17);
  const std::vector<std::string> all = {"install.lst", "autoinstall.lst", "1HGCM82633A004352.lst", "CU_BOM.lst",
                                        "Prov_BOM.lst"};
  struct Case {
    uint32_t type;
    std::set<std::string> kept;
  };
  // Both CU types share one manifest name. Type 2 has no directive of its own, so all five names
  // go, together with their companions.
  const Case cases[] = {
      {KORU_UPDATE_USB, {"install.lst", "autoinstall.lst"}},
      {KORU_UPDATE_USB_PROVISIONING, {"1HGCM82633A004352.lst"}},
      {KORU_UPDATE_XELWAY_CU, {"CU_BOM.lst"}},
      {KORU_UPDATE_WIFI_CU, {"CU_BOM.lst"}},
      {KORU_UPDATE_WIFI_PROVISIONING, {"Prov_BOM.lst"}},
      {2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Five names with three endings make 15 files, created again for every row because the row
    // before deleted most of them.
    for (const auto& name : all)
      for (const char* suffix : {"", ".trans", ".old"}) Touch(KORU_CACHE_DIR + name + suffix);
    // Ends in ".lst" but is not one of the known names. It has to survive every row, so deletion
    // must go by exact names and not by the ending.
    Touch(KORU_CACHE_DIR "other.lst");
    ASSERT_TRUE(OnInstallThread([&](InstallerManager* m) { m->RemoveDirectiveFilesExcept(c.type); }));
    for (const auto& name : all) {
      for (const char* suffix : {"", ".trans", ".old"}) {
        // A companion shares the fate of its directive: for USB, "install.lst.old" stays and
        // "CU_BOM.lst.trans" goes.
        EXPECT_EQ(c.kept.count(name) == 1, Exists(KORU_CACHE_DIR + name + suffix)) << name << suffix;
      }
    }
    EXPECT_TRUE(Exists(KORU_CACHE_DIR "other.lst"));
  }

  // Without a VIN the VIN directive is named ".lst".
  memset(vindata, 0, sizeof(vindata));
  // Only the companion is created, so it has to be deleted even when the directive itself is
  // absent.
  Touch(KORU_CACHE_DIR ".lst.old");
  // USB keeps just "install.lst" and "autoinstall.lst", so the name built from the empty VIN is
  // among those to delete.
  ASSERT_TRUE(OnInstallThread([&](InstallerManager* m) { m->RemoveDirectiveFilesExcept(KORU_UPDATE_USB); }));
  EXPECT_FALSE(Exists(KORU_CACHE_DIR ".lst.old"));
}
