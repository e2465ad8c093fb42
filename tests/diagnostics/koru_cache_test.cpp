// Cache clearing, activation finishing and the date rebuilding, on the
// unit's own cache directories, version store and eMMC flag.
#include "diagnostics/koru_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "emmc/mmcfg.h"
#include "fake_peer.h"
#include "formats/koru_version_store.h"
#include "koru/koru_ids.h"
#include "koru_test_env.h"
#include "manager/koru_cu_triggers.h"
#include "platform/koru_globals.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "wex/qf_log.h"

using testing_support::FakePeer;

namespace {

const std::string C = KORU_CACHE_DIR;
const std::string I = KORU_INSTALL_CACHE_DIR;
const std::string kVersion = KORU_VERSION_DIR;
const std::string kPending = KORU_PENDING_DIR;

// Activation finishing as start-up runs it: main's part, then the record
// part once the records are read back.
int FinishActivation() {
  const int files = KORU_ClearCache_MV_PNDG_VER();
  const int records = KORU_FinishActivationRecords();
  return files != 0 ? files : records;
}

bool Sh(const std::string& command) { return system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }
void Touch(const std::string& path, const std::string& data = "x") { std::ofstream(path, std::ios::binary) << data; }
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string Inf(const std::string& kpn, const std::string& type) {
  return "Kelm Part Number = " + kpn + "\nVersion Number = 1.0\nType = " + type +
         "\nFile1 = f.bin\nFile1 Hash Value = \nFile1 Size = 1\n";
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Sh("mkdir -p " + C + " " + I + " " + kVersion + " " + kPending));
    KORU_CreatePersistRecords();
  }

  testing_support::TestEnv env;  // pauses recorded

  // Everything sent to `peer` by the service before this call has arrived.
  static void Settle(FakePeer& peer) { ASSERT_TRUE(peer.Fence()); }
};

// ---------------------------------------------------------------------------
// The activation of the last boot is finished at the first start after the
// switch and reported again at the second; then nothing is pending.
TEST_F(CacheTest, ActivationIsFinishedThenReportedOnceMore) {
  FakePeer hmi(KORU_HMI_NAME);
  Touch(kVersion + "M1_Version.inf", Inf("M1", "Map"));
  Touch(kVersion + "V1_Version.inf", Inf("V1", "Voice"));
  Touch(kPending + "M2_Version.inf", Inf("M2", "Map"));
  for (const auto& f : {C + "a.tar.gz", C + "B.TAR.GZ", I + "c.tar.gz", C + "Interrogator_Log.xml",
                        C + "Encoded_Interrogator_Log.xml", C + "ODL", C + "keep.bin"})
    Touch(f);
  ASSERT_EQ(0, mmc_set_image_update(IMG_UPDATE_SWITCHED));

  EXPECT_EQ(0, FinishActivation());
  EXPECT_EQ(IMG_UPDATE_POST_PROC_1, mmc_get_image_update());
  EXPECT_TRUE(Exists(kVersion + "M2_Version.inf"));
  EXPECT_FALSE(Exists(kVersion + "M1_Version.inf"));
  EXPECT_TRUE(Exists(kVersion + "V1_Version.inf"));
  EXPECT_FALSE(Exists(kPending + "M2_Version.inf"));
  for (const auto& f : {C + "a.tar.gz", C + "B.TAR.GZ", I + "c.tar.gz", C + "Interrogator_Log.xml",
                        C + "Encoded_Interrogator_Log.xml", C + "ODL"})
    EXPECT_FALSE(Exists(f)) << f;
  EXPECT_TRUE(Exists(C + "keep.bin"));
  EXPECT_TRUE(qflog::Contains("Moved Version.inf files from /fs/rwdata/.Pending/ to /fs/rwdata/.Version/"));
  EXPECT_TRUE(qflog::Contains("Success in updating flag for IMG_UPDATE_POST_PROC_1"));
  Settle(hmi);
  auto sent = hmi.MessagesWith(KORU_MSG_ZELL_ACTIVATED);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("USBUPDT_MID", sent[0].source);
  EXPECT_EQ(std::vector<uint8_t>{1}, sent[0].data);

  // Second start: reported again, flag cleared, the store untouched.
  Touch(C + "d.tar.gz");
  EXPECT_EQ(0, FinishActivation());
  EXPECT_EQ(IMG_UPDATE_NOT_PENDING, mmc_get_image_update());
  EXPECT_TRUE(Exists(C + "d.tar.gz"));
  Settle(hmi);
  EXPECT_EQ(2u, hmi.Count(KORU_MSG_ZELL_ACTIVATED));

  // Third start: nothing pending.
  qflog::Clear();
  EXPECT_EQ(-2, FinishActivation());
  EXPECT_TRUE(qflog::Contains("Image Update Error: Update flag value is 0"));
  Settle(hmi);
  EXPECT_EQ(2u, hmi.Count(KORU_MSG_ZELL_ACTIVATED));
}

TEST_F(CacheTest, FailedMoveKeepsTheActivationPendingForTheNextStart) {
  FakePeer hmi(KORU_HMI_NAME);
  Touch(kPending + "M2_Version.inf", Inf("M2", "Map"));
  Touch(C + "a.tar.gz");
  // The store is not a directory: the move cannot succeed.
  ASSERT_TRUE(Sh("rm -rf " + kVersion.substr(0, kVersion.size() - 1)));
  Touch(kVersion.substr(0, kVersion.size() - 1));
  ASSERT_EQ(0, mmc_set_image_update(IMG_UPDATE_SWITCHED));

  EXPECT_EQ(-2, FinishActivation());
  EXPECT_EQ(IMG_UPDATE_SWITCHED, mmc_get_image_update());
  EXPECT_TRUE(qflog::Contains("Image Update Error: Unable to move /fs/rwdata/.Pending/ to /fs/rwdata/.Version/"));
  EXPECT_FALSE(qflog::Contains("System is activated"));
  EXPECT_FALSE(Exists(C + "a.tar.gz"));
  EXPECT_TRUE(Exists(kPending + "M2_Version.inf"));
  Settle(hmi);
  EXPECT_EQ(0u, hmi.Count(KORU_MSG_ZELL_ACTIVATED));

  // The next start repeats the whole finishing.
  ASSERT_TRUE(Sh("rm -f " + kVersion.substr(0, kVersion.size() - 1) + " && mkdir -p " + kVersion));
  Touch(C + "b.tar.gz");
  EXPECT_EQ(0, FinishActivation());
  EXPECT_FALSE(Exists(C + "b.tar.gz"));
  EXPECT_TRUE(Exists(kVersion + "M2_Version.inf"));
  EXPECT_EQ(IMG_UPDATE_POST_PROC_1, mmc_get_image_update());
  Settle(hmi);
  EXPECT_EQ(1u, hmi.Count(KORU_MSG_ZELL_ACTIVATED));
}

// Records already moved by a start that could not advance the flag: the
// activation is finished instead of failing at every start.
TEST_F(CacheTest, NothingPendingToMoveStillFinishesTheActivation) {
  FakePeer hmi(KORU_HMI_NAME);
  Touch(kVersion + "M2_Version.inf", Inf("M2", "Map"));
  Touch(kPending + ".hidden.inf");  // not matched by the move's pattern
  ASSERT_EQ(0, mmc_set_image_update(IMG_UPDATE_SWITCHED));
  EXPECT_EQ(0, FinishActivation());
  EXPECT_EQ(IMG_UPDATE_POST_PROC_1, mmc_get_image_update());
  EXPECT_TRUE(Exists(kVersion + "M2_Version.inf"));
  Settle(hmi);
  EXPECT_EQ(1u, hmi.Count(KORU_MSG_ZELL_ACTIVATED));
}

TEST_F(CacheTest, NoSwitchedBootTouchesNothing) {
  FakePeer hmi(KORU_HMI_NAME);
  Touch(C + "a.tar.gz");
  Touch(kPending + "M2_Version.inf", Inf("M2", "Map"));
  ASSERT_EQ(0, mmc_set_image_update(IMG_UPDATE_MARKED));
  EXPECT_EQ(-2, FinishActivation());
  EXPECT_EQ(IMG_UPDATE_MARKED, mmc_get_image_update());
  EXPECT_TRUE(qflog::Contains("Image Update Error: Update flag value is 1"));
  EXPECT_TRUE(Exists(C + "a.tar.gz"));
  EXPECT_TRUE(Exists(kPending + "M2_Version.inf"));
  Settle(hmi);
  EXPECT_EQ(0u, hmi.Count(KORU_MSG_ZELL_ACTIVATED));
}

// With the cloud manifest there the record resets follow once the records
// exist; until they are stored the flag stays 2 and the manifest, their
// mark, stays for the next start.
TEST_F(CacheTest, TheRecordResetsOfAnActivationWaitForTheRecordsToBeStored) {
  Touch(C + "CU_BOM.lst");
  Touch(C + "p.tar.gz");
  ASSERT_EQ(0, mmc_set_image_update(IMG_UPDATE_SWITCHED));
  EXPECT_EQ(0, KORU_ClearCache_MV_PNDG_VER());
  EXPECT_FALSE(Exists(C + "p.tar.gz"));
  EXPECT_TRUE(Exists(C + "CU_BOM.lst"));
  EXPECT_EQ(IMG_UPDATE_SWITCHED, mmc_get_image_update());
  EXPECT_TRUE(testing_support::TestEnv::Pauses().empty());

  // No persistence service to take the resets: nothing is finished.
  Obj_PersistData->LST_Parse = 1;
  EXPECT_EQ(-2, KORU_FinishActivationRecords());
  EXPECT_EQ(0, Obj_PersistData->LST_Parse);
  EXPECT_EQ(IMG_UPDATE_SWITCHED, mmc_get_image_update());
  EXPECT_TRUE(Exists(C + "CU_BOM.lst"));
}

// ---------------------------------------------------------------------------
TEST_F(CacheTest, SwitchToUsbRemovesCloudFilesAndResetsTheRecordsOnlyWithAManifest) {
  const std::vector<std::string> tenFiles = {
      "Koru_cloud_msg.txt", "Koru_zellp_cloud_msg.txt", "Koru_base64_cloud_msg.txt", "ODL", "data_blob.txt",
      "encrypted_data_blob.txt", "encoded_data_blob.txt", "ODL_DIL.xml", "decoded", "todecode"};
  auto fill = [&] {
    for (const auto& f : tenFiles) Touch(C + f);
    Touch(C + "p.tar.gz");
  };

  // Without the manifest: the ten files go, the packages stay, no waits.
  fill();
  ObjSystem_date->trigger_cons_updt_next_cycle = 1;
  Obj_PersistData->LST_Parse = 1;
  EXPECT_EQ(-2, KORU_WXCU_to_USB_ClearCache());
  for (const auto& f : tenFiles) EXPECT_FALSE(Exists(C + f)) << f;
  EXPECT_TRUE(Exists(C + "p.tar.gz"));
  EXPECT_EQ(0, ObjSystem_date->trigger_cons_updt_next_cycle);
  EXPECT_EQ(1, Obj_PersistData->LST_Parse);
  EXPECT_TRUE(testing_support::TestEnv::Pauses().empty());

  // With the manifest: packages, manifest, step flags and session block.
  fill();
  Touch(C + "CU_BOM.lst");
  Obj_PersistData->Pkg_Copied_Flag[3] = 1;
  Obj_PersistData->ObjSessionStatus.Binary_Download_Failure = 1;
  Obj_PersistData->Pkg_Total_Size = 99;
  EXPECT_EQ(0, KORU_WXCU_to_USB_ClearCache());
  for (const auto& f : tenFiles) EXPECT_FALSE(Exists(C + f)) << f;
  EXPECT_FALSE(Exists(C + "p.tar.gz"));
  EXPECT_FALSE(Exists(C + "CU_BOM.lst"));
  EXPECT_EQ(0, Obj_PersistData->LST_Parse);
  EXPECT_EQ(0, Obj_PersistData->Pkg_Copied_Flag[3]);
  EXPECT_EQ(0, Obj_PersistData->ObjSessionStatus.Binary_Download_Failure);
  EXPECT_EQ(0u, Obj_PersistData->Pkg_Total_Size);
  EXPECT_EQ((std::vector<uint32_t>{2000, 2000}), testing_support::TestEnv::Pauses());
  EXPECT_TRUE(qflog::Contains("Cleared directive file CU_BOM.lst @ /fs/images/koru_cache/"));
}

TEST_F(CacheTest, SwitchToCloudRemovesOneDirectiveFileAndTheVinFile) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // files of C before the call
    bool bom;                          // consumer-update manifest in C
    const char* vin;
    int result;
    bool noDirective;  // neither "autoinstall.lst" nor "install.lst" present
    std::vector<std::string> gone, kept;
  };
  const std::vector<Case> cases = {
      {"both directive files", {"autoinstall.lst", "install.lst"}, false, "", 0, false,
       {"autoinstall.lst"}, {"install.lst"}},
      {"install.lst only", {"install.lst"}, false, "", 0, false, {"install.lst"}, {}},
      {"VIN file", {"1FTEW1EP5JFA12345.lst"}, true, "1FTEW1EP5JFA12345", 0, true, {"1FTEW1EP5JFA12345.lst"}, {}},
      {"nothing to remove with a manifest", {"other.lst"}, true, "1FTEW1EP5JFA12345", -2, true, {}, {"other.lst"}},
      // Without a manifest the package command succeeds even with nothing
      // to remove.
      {"nothing to remove without a manifest", {}, false, "", 0, true, {}, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Sh("rm -rf " + C + "* " + I + "*"));
    for (const auto& f : c.present) Touch(C + f);
    if (c.bom) Touch(C + "CU_BOM.lst");
    Touch(I + "pkg.tar.gz");
    snprintf(vindata, sizeof(vindata), "%s", c.vin);
    qflog::Clear();
    EXPECT_EQ(c.result, KORU_USB_to_WXCU_ClearCache()) << c.name;
    for (const auto& f : c.gone) EXPECT_FALSE(Exists(C + f)) << c.name << ": " << f;
    for (const auto& f : c.kept) EXPECT_TRUE(Exists(C + f)) << c.name << ": " << f;
    // The copied USB packages stay while a consumer update's manifest exists.
    EXPECT_EQ(c.bom, Exists(I + "pkg.tar.gz")) << c.name;
    EXPECT_EQ(c.bom, Exists(C + "CU_BOM.lst")) << c.name;
    EXPECT_EQ(c.noDirective, qflog::Contains("No directive file @ /fs/images/koru_cache/ to clear")) << c.name;
  }
}

// A VIN that is not a plain name never reaches a path.
TEST_F(CacheTest, VinThatIsNotAPlainNameRemovesNothingOutsideTheCache) {
  Touch("/fs/images/x.lst");
  Touch(C + "install.lst");
  memset(vindata, 0, sizeof(vindata));
  memcpy(vindata, "../x", 4);
  EXPECT_EQ(0, KORU_USB_to_WXCU_ClearCache());
  EXPECT_TRUE(Exists("/fs/images/x.lst"));
  EXPECT_FALSE(Exists(C + "install.lst"));
  EXPECT_FALSE(qflog::Contains("Searching for LST file"));

  // Any other character than a letter or digit keeps the VIN out of paths.
  snprintf(vindata, sizeof(vindata), "%s", "ABCDEFGHJKLMNPRS!");
  Touch(C + "ABCDEFGHJKLMNPRS!.lst");
  EXPECT_EQ(0, KORU_USB_to_WXCU_ClearCache());  // the package command
  EXPECT_TRUE(Exists(C + "ABCDEFGHJKLMNPRS!.lst"));

  // A VIN filling all 18 bytes is read as its 17 characters.
  memcpy(vindata, "ABCDEFGHJKLMNPRSTZ", sizeof(vindata));
  Touch(C + "ABCDEFGHJKLMNPRST.lst");
  KORU_USB_to_WXCU_ClearCache();
  EXPECT_FALSE(Exists(C + "ABCDEFGHJKLMNPRST.lst"));
  EXPECT_TRUE(qflog::Contains("Searching for LST file /fs/images/koru_cache/ABCDEFGHJKLMNPRST.lst"));
}

TEST_F(CacheTest, AutoUpdateOffClearsTheIntermediateAndCloudFiles) {
  FakePeer hmi(KORU_HMI_NAME);
  const std::vector<std::string> gone = {
      "1abcZELL", "22ZELL", "3xKORU", "base64_Decode_1", "base64_Decode_9x", "EncodedDIL.json",
      "EncodedPolicyTable.json", "tqn_snapshot.json", "Encoded_Interrogator_Log.xml", "Zellp_Interrogator_Log.xml"};
  const std::vector<std::string> kept = {"aZELL", "1ZELL.bak", "base64_Decode_0", "Interrogator_Log.xml", "KORU"};
  for (const auto& f : gone) Touch(C + f);
  for (const auto& f : kept) Touch(C + f);
  ConsUpdt_triggered = 1;
  koru_clear_cu_cachedata_while_autoupdateoff();
  EXPECT_EQ(0, ConsUpdt_triggered);
  for (const auto& f : gone) EXPECT_FALSE(Exists(C + f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(Exists(C + f)) << f;
  ASSERT_TRUE(hmi.WaitFor(KORU_MSG_CU_PROGRESS));
  EXPECT_EQ(std::vector<uint8_t>{100}, hmi.MessagesWith(KORU_MSG_CU_PROGRESS)[0].data);
}

TEST_F(CacheTest, MasterResetLeavesNeitherCacheDirectory) {
  FakePeer hmi(KORU_HMI_NAME);
  Touch(C + "CU_BOM.lst");
  Touch(C + "root.pem");
  Touch(C + "sub.tar.gz");
  ASSERT_TRUE(Sh("mkdir -p " + C + "nested/deeper && touch " + C + "nested/deeper/f"));
  Touch(I + "usb.tar.gz");
  Touch(I + "other.bin");
  ConsUpdt_triggered = 1;
  EXPECT_EQ(0, KORU_MasterReset_ClearCache());
  EXPECT_FALSE(Exists(C));
  EXPECT_FALSE(Exists(I));
  EXPECT_EQ(0, ConsUpdt_triggered);
  EXPECT_TRUE(qflog::Contains("Cleared certs @ /fs/images/koru_cache/"));
  EXPECT_TRUE(qflog::Contains(" Success in clearing contents of /fs/images/koru_installcache/ directory @ Master Reset"));
  ASSERT_TRUE(hmi.WaitFor(KORU_MSG_CU_PROGRESS));

  // A second reset finds no directories: only the warnings.
  qflog::Clear();
  KORU_MasterReset_ClearCache();
  EXPECT_TRUE(qflog::Contains(" Error in clearing contents of /fs/images/koru_cache/ directory @ Master Reset"));
}

// ---------------------------------------------------------------------------
TEST_F(CacheTest, LastUpdateCheckDateIsRebuiltFromTheDateFile) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    int result;
    const char* date;     // expected date text on success
  };
  const Case cases[] = {
      {"one-digit day and month", "7 3 2024\n", 0, "20240307"},
      {"two-digit day and month", "12 11 2023\n", 0, "20231112"},
      {"no line end", "1 12 2025", 0, "20251201"},
      {"empty file", "", -2, nullptr},
      {"no file", nullptr, -2, nullptr},
      {"not three fields", "2024-03-07\n", -2, nullptr},
      {"two fields", "7 2024\n", -2, nullptr},
  };
  ASSERT_TRUE(Sh("mkdir -p /fs/mp/usr/share"));
  for (const auto& c : cases) {
    Sh(std::string("rm -f ") + KORU_DATE_FILE);
    if (c.content) Touch(KORU_DATE_FILE, c.content);
    snprintf(g_LastUpdateCheckData.date, sizeof(g_LastUpdateCheckData.date), "before");
    snprintf(g_LastUpdateCheckData.time, sizeof(g_LastUpdateCheckData.time), "111111");
    EXPECT_EQ(c.result, KORU_CorrectLastUpdateCheckedDate()) << c.name;
    EXPECT_STREQ(c.date ? c.date : "before", g_LastUpdateCheckData.date) << c.name;
    EXPECT_STREQ(c.date ? "000000" : "111111", g_LastUpdateCheckData.time) << c.name;
  }
  EXPECT_TRUE(qflog::Contains("Updated date is 20240307 read from /fs/mp/usr/share/date.txt"));
  EXPECT_TRUE(qflog::Contains("Content of /fs/mp/usr/share/date.txt is empty"));
}

}  // namespace
