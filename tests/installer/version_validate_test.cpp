// Version validation over real signed packages: records, kept version
// files, persisted marks, the resume skip, and what a failure removes.
#include "engine_fixture.h"

namespace engine_testing {
namespace {

class VersionValidation : public EngineTest {};

TEST_F(VersionValidation, TwoReadablePackagesAreRecordedAndKept) {
  AddPackage(App("KPN-APP", "v2"));
  AddPackage(testing_support::ImagePackage("KPN-VOICE", "SuperUtilityVoice", {{"voice_new.img", "voice"}}));
  ASSERT_EQ(KORU_SUCCESS, koru_instlprocess_valdiate_version(&m_installer));
  EXPECT_EQ("KPN-APP", data()->VersionInf[0]->KPN);
  EXPECT_EQ(data()->VersionInf[0]->FileSize[0] + data()->VersionInf[0]->FileSize[1] +
                data()->VersionInf[0]->FileSize[2],
            data()->VersionInf[0]->TotalSize);
  EXPECT_EQ("KPN-VOICE_Version.inf", data()->VersionInf[1]->InfFileName);
  EXPECT_TRUE(Exists("/tmp/KPN-APP_Version.inf"));
  EXPECT_TRUE(Exists("/tmp/KPN-VOICE_Version.inf"));
  EXPECT_EQ(1, Persisted(123));
  EXPECT_EQ(1, Persisted(124));
  EXPECT_EQ(1, Persisted(111));
  // "Utility" inside a longer Type marks the package for the utility walks.
  EXPECT_EQ(0, data()->is_utility[0]);
  EXPECT_EQ(1, data()->is_utility[1]);
  // The method is stricter than the flag: for "SuperUtilityVoice" is_utility is 1 and this is
  // false, so one cannot stand in for the other.
  EXPECT_FALSE(data()->VersionInf[1]->Is_UtilityType());
}

TEST_F(VersionValidation, AResumeReadsOnlyWhatIsNotInstalled) {
  AddPackage(App("KPN-APP", "v2"));
  AddPackage(App("KPN-APP2", "v3"));
  Obj_PersistData->Pkg_Installed_Flag[0] = 1;
  ASSERT_EQ(KORU_SUCCESS, KORU_Version_Validate(&m_installer));
  // The skipped package keeps its entry, left empty, so the package after it is still found under
  // its own index 1.
  EXPECT_TRUE(data()->VersionInf[0]->KPN.empty());
  EXPECT_EQ("KPN-APP2", data()->VersionInf[1]->KPN);

  Obj_PersistData->Pkg_Installed_Flag[1] = 1;
  // With both packages marked installed, the kept file is removed first; that it does not come
  // back shows that the archive was not read again.
  unlink("/tmp/KPN-APP2_Version.inf");
  ASSERT_EQ(KORU_SUCCESS, KORU_Version_Validate(&m_installer));
  EXPECT_FALSE(Exists("/tmp/KPN-APP2_Version.inf"));
}

// A package without a version file right after a good one must not be read
// with the earlier package's leftover "Version.der".
TEST_F(VersionValidation, FailuresStopAndRemoveEveryCachedCopyButTheStick) {
  struct Case {
    const char* name;
    bool withDer;
    bool otherSigner;
    // What reading the package by itself returns; the whole validation answers KORU_ERROR in both
    // cases.
    KORU_ErrorCode read;
  } cases[] = {
      {"no Version.der", false, false, VER_UNABLE_TO_FIND_VER_FILE},
      {"signed by an unknown CA", true, true, UNSIGN_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    section()->Open_count = 0;
    AddPackage(App("KPN-GOOD", "v2"));
    PackageSpec bad = App("KPN-BAD", "v3");
    bad.withVersionDer = c.withDer;
    if (c.otherSigner) {
      // This signer's CA is never installed as trusted. The package is therefore built straight
      // into the cache and entered by hand: path, name, and the count raised by one.
      testing_support::PackageSigner other("/tmp/other_signer");
      ASSERT_TRUE(other.Create());
      std::string error;
      ASSERT_TRUE(testing_support::MakePackage(other, bad, KORU_INSTALL_CACHE_DIR "KPN-BAD.tar.gz", &error));
      const uint32_t i = static_cast<uint32_t>(section()->Open_count);
      data()->copy_to_cache[i] = KORU_INSTALL_CACHE_DIR "KPN-BAD.tar.gz";
      data()->packagename[i] = "KPN-BAD.tar.gz";
      section()->Open_count = static_cast<int>(i) + 1;
    } else {
      AddPackage(bad);
    }
    // A map read straight from the stick stays where it is.
    mkdir("/fs/usb0", 0755);
    mkdir("/fs/usb0/ZellDepot", 0755);
    std::string error;
    ASSERT_TRUE(testing_support::MakePackage(
        m_signer, testing_support::ImagePackage("KPN-MAP", "Map", {{"map_new.img", "m"}}),
        "/fs/usb0/ZellDepot/KPN-MAP.tar.gz", &error));
    // Index 2 follows the good package at 0 and the bad one at 1. Its path lies on the stick
    // instead of in the cache, which is what must save it from the removal.
    data()->copy_to_cache[2] = "/fs/usb0/ZellDepot/KPN-MAP.tar.gz";
    data()->packagename[2] = "KPN-MAP.tar.gz";
    section()->Open_count = 3;
    // Set beforehand so that the copied mark read back as 0 below was cleared by the failure and
    // was not simply never set.
    Obj_PersistData->Pkg_Copied_Flag[1] = 1;
    Obj_PersistData->Copy_to_cache_flag = 1;

    // The single read takes its package from ver_pkg_index and fills the entry of that index, so
    // both are prepared here before the call.
    data()->ver_pkg_index = 1;
    data()->VersionInf[1] = std::make_unique<KORU_VersionInf>();
    EXPECT_EQ(c.read, KORU_GetVerInfo_KPN(&m_installer));

    // This run reads the good package first, so its "Version.der" could be left over when index 1
    // is read.
    EXPECT_EQ(KORU_ERROR, koru_instlprocess_valdiate_version(&m_installer));
    EXPECT_EQ("KPN-GOOD", data()->VersionInf[0]->KPN);
    // Had the leftover been used, the entry would carry KPN-GOOD.
    EXPECT_TRUE(data()->VersionInf[1]->KPN.empty());
    EXPECT_EQ(0, Persisted(114));  // copied mark of the failing package
    EXPECT_EQ(0, Persisted(110));
    // The good package's cached copy goes as well: one failure discards the cached files of the
    // whole section.
    EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "KPN-GOOD.tar.gz"));
    EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "KPN-BAD.tar.gz"));
    EXPECT_TRUE(Exists("/fs/usb0/ZellDepot/KPN-MAP.tar.gz"));
    EXPECT_FALSE(Exists("/tmp/KPN-BAD_Version.inf"));

  }
}

TEST_F(VersionValidation, AnOpenTransactionIsClosedByAFailure) {
  PackageSpec bad = App("KPN-BAD", "v3");
  bad.withVersionDer = false;
  AddPackage(bad);
  // An open transaction is set up by hand: flag, mode, list file and parse mark. The package
  // without "Version.der" then makes validation fail, and all four must be back to their idle
  // values.
  ObjTrans_session->Transaction_flag = 1;
  ObjTrans_session->update_mode = KORU_MODE_USB;
  strcpy(ObjTrans_session->LST_File_Name, "/fs/images/koru_cache/install.lst");
  Obj_PersistData->LST_Parse = 1;
  EXPECT_EQ(KORU_ERROR, koru_instlprocess_valdiate_version(&m_installer));
  EXPECT_EQ(0, ObjTrans_session->Transaction_flag);
  EXPECT_EQ(static_cast<uint32_t>(KORU_MODE_NONE), ObjTrans_session->update_mode);
  EXPECT_EQ('\0', ObjTrans_session->LST_File_Name[0]);
  EXPECT_EQ(0, Obj_PersistData->LST_Parse);
}

TEST_F(VersionValidation, ACloudUpdateWaitsWhileAnActivationIsPendingUnlessOnlyUtilities) {
  data()->set_Update_type(KORU_UPDATE_WIFI_CU);
  KORU_Installer::m_bYetToActivate_flag = 1;
  PackageSpec utility = testing_support::ImagePackage("KPN-UT", "Utility", {{"run.sh", "#!/bin/sh\n"}});
  utility.saveLocation = "/tmp/";
  AddPackage(utility);
  // The section holds only a utility here, so the pending activation does not hold it back. Adding
  // the application below is enough to have the whole section refused.
  EXPECT_EQ(KORU_SUCCESS, KORU_Version_Validate(&m_installer));
  AddPackage(App("KPN-APP", "v2"));
  // Unlike the read failures above, this refusal keeps its own code instead of becoming
  // KORU_ERROR, and the cached copy is still removed.
  EXPECT_EQ(LST_ALREADY_PROCESSED, koru_instlprocess_valdiate_version(&m_installer));
  EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "KPN-APP.tar.gz"));
}

}  // namespace
}  // namespace engine_testing
