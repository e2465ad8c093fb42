// Image packages: single images, the map in one run or in two parts across
// runs of a transaction, and what frees room for a map.
#include <algorithm>

#include "emmc/mmcfg.h"
#include "engine_fixture.h"
#include "platform/koru_messaging.h"

namespace engine_testing {
namespace {

// Each test builds a package, puts it into slot 0 and installs it, either through Run() or by
// calling the image step directly. Results are read from the image store, the pending version
// file, the map flags and the messages to the diagnostic service and the voice manager.
class ImageInstall : public EngineTest {
 protected:
  // The order matters to the tests: file 0 is the map itself, which a split installation stores
  // first, and files 1 and 2 follow in the second part. The second text of each pair is the file's
  // content.
  PackageSpec Map() {
    return testing_support::ImagePackage(
        "KPN-MAP", "Map", {{"map_new.img", "map"}, {"poi_new.img", "poi"}, {"junction_new.img", "junction"}});
  }
  KORU_ErrorCode Run() {
    // The reset comes before every run, yet a second run is expected to go on with part two of a
    // map, so the mark left by part one has to outlive it.
    EXPECT_EQ(0, KORU_ResetPersistData());
    const KORU_ErrorCode validated = koru_instlprocess_valdiate_version(&m_installer);
    // A failed validation is returned as it is and the core installation is not started, so a code
    // from Run() can come from either step.
    if (validated != KORU_SUCCESS) return validated;
    return koru_instlprocess_core_installation(&m_installer);
  }
  size_t ToVoiceManager(uint32_t cmd) { return Received(KORU_VCA_NAME, cmd); }
};

TEST_F(ImageInstall, AMapInATransactionIsInstalledInTwoRuns) {
  ObjTrans_session->Transaction_flag = 1;
  AddPackage(Map());
  ASSERT_EQ(KORU_SUCCESS, Run());
  EXPECT_TRUE(Exists("/fs/images/map_new.img"));
  EXPECT_FALSE(Exists("/fs/images/poi_new.img"));
  // Between the two runs both marks are up, the persisted byte and the flag in memory; the second
  // run has to clear both.
  EXPECT_EQ(1, Persisted(208));
  EXPECT_EQ(1, data()->map_update_flag);
  // The version file appears only once the whole map is stored. Written now, it would announce a
  // version of which two images are still absent.
  EXPECT_FALSE(Exists(std::string(KORU_PENDING_DIR) + "KPN-MAP_Version.inf"));
  EXPECT_EQ((std::vector<uint8_t>{DID419E_MAP_PART1_INSTALLED}), Did419E(1));
  EXPECT_EQ(0u, ToVoiceManager(KORU_BGMAP_UPDATE_COMPLETED));

  // The next run of the same package, in a later ignition.
  section()->Open_count = 0;
  // With the count back at 0 this takes slot 0 again, so the section holds one package and not
  // two.
  AddPackage(Map());
  ASSERT_EQ(KORU_SUCCESS, Run());
  EXPECT_EQ("poi", ReadFile("/fs/images/poi_new.img"));
  EXPECT_EQ("junction", ReadFile("/fs/images/junction_new.img"));
  EXPECT_EQ(0, Persisted(208));
  EXPECT_EQ(0, data()->map_update_flag);
  EXPECT_TRUE(Exists(std::string(KORU_PENDING_DIR) + "KPN-MAP_Version.inf"));
  // The peer keeps its earlier messages, so the list holds the statuses of both runs.
  EXPECT_EQ((std::vector<uint8_t>{DID419E_MAP_PART1_INSTALLED, DID419E_MAP_PART2_INSTALLED}), Did419E(2));
  EXPECT_EQ(1u, ToVoiceManager(KORU_BGMAP_UPDATE_COMPLETED));
}

// Either condition alone is not enough for a split: the first round has three files but no
// transaction, the second a transaction but a single file.
TEST_F(ImageInstall, AMapOutsideATransactionOrOfOneFileIsInstalledAtOnce) {
  for (bool transaction : {false, true}) {
    SCOPED_TRACE(transaction);
    ObjTrans_session->Transaction_flag = transaction;
    section()->Open_count = 0;
    // Takes away the first round's version file, so the check below can only be met by this round.
    unlink((std::string(KORU_PENDING_DIR) + "KPN-MAP_Version.inf").c_str());
    (void)KORU_Delete_Files_With_Pattern("/fs/images/*_new.img");  // a clean start
    PackageSpec map = Map();
    // Only map_new.img is left, which is why junction_new.img is expected in the round without a
    // transaction alone.
    if (transaction) map.files.resize(1);
    AddPackage(map);
    ASSERT_EQ(KORU_SUCCESS, Run());
    EXPECT_TRUE(Exists("/fs/images/map_new.img"));
    EXPECT_EQ(!transaction, Exists("/fs/images/junction_new.img"));
    EXPECT_EQ(0, Persisted(208));
    EXPECT_TRUE(Exists(std::string(KORU_PENDING_DIR) + "KPN-MAP_Version.inf"));
  }
  // Messages add up over both rounds, so one check after the loop covers them.
  EXPECT_EQ(0u, ToVoiceManager(KORU_BGMAP_UPDATE_COMPLETED));
}

// A listed file that is no image is passed over; an image listed without a
// hash text, or with a wrong one, stops with 18 and leaves the store and
// the flags as they were.
TEST_F(ImageInstall, MapFilesByTheirNamesAndHashTexts) {
  PackageSpec map = Map();
  map.files.push_back({"notes.txt", "text"});
  // The absent hash text does not stop the package here, because the name is not that of an image.
  map.files.back().emptyHash = true;
  AddPackage(map);
  ASSERT_EQ(KORU_SUCCESS, Run());
  EXPECT_FALSE(Exists("/fs/images/notes.txt"));
  EXPECT_EQ("poi", ReadFile("/fs/images/poi_new.img"));

  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty hash text" : "wrong hash text");
    KORU_Installer::m_bYetToActivate_flag = 0;  // as after the reboot: nothing waits for its switch
    section()->Open_count = 0;
    (void)KORU_Delete_Files_With_Pattern("/fs/images/*_new.img");  // a clean start
    unlink((std::string(KORU_PENDING_DIR) + "KPN-MAP_Version.inf").c_str());
    map = Map();
    if (empty) {
      // The bad entry is the second one. map_new.img before it has a correct hash and must still
      // not reach the store, so all hashes have to be checked before the first image is stored.
      map.files[1].emptyHash = true;
    } else {
      // A filled-in text with a wrong value, so this round fails on the comparison and not on an
      // empty text.
      map.files[0].hash = std::string(64, 'f');
    }
    AddPackage(map);
    EXPECT_EQ(SIGN_HASH_VALUE_MISMATCH, Run());
    for (const char* image : {"map_new.img", "poi_new.img", "junction_new.img"})
      EXPECT_FALSE(Exists(std::string("/fs/images/") + image)) << image;
    EXPECT_FALSE(Exists(std::string(KORU_PENDING_DIR) + "KPN-MAP_Version.inf"));
    EXPECT_EQ(0, data()->map_update_flag);
    // The successful run sent one status and each failed round adds one, so two are awaited in the
    // first round and three in the second; the last is this round's.
    EXPECT_EQ(DID419E_MAP_UPDATE_FAILED, Did419E(empty ? 2 : 3).back());
  }
}

TEST_F(ImageInstall, SingleImagesByType) {
  struct Case {
    const char* type;
    // May be empty, which leaves the package as made. It is tested before the call because calling
    // an empty std::function throws.
    std::function<void(PackageSpec&)> edit;
    KORU_ErrorCode result;
    bool stored;
  } cases[] = {
      {"Voice", nullptr, KORU_SUCCESS, true},
      {"Gracenotes", nullptr, KORU_SUCCESS, true},
      {"Voice", [](PackageSpec& s) { s.files[0].hash = std::string(64, '1'); }, SIGN_HASH_VALUE_MISMATCH, false},
      // Only the listed image goes into the store.
      {"Voice", [](PackageSpec& s) { s.files.push_back({"extra_new.img", "unchecked", false}); }, KORU_SUCCESS,
       true},
      {"Firmware", nullptr, KORU_ERROR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    section()->Open_count = 0;
    (void)KORU_Delete_Files_With_Pattern("/fs/images/*_new.img");  // a clean start
    (void)KORU_RemoveDirectory(KORU_EXTRACT_IMAGES_DIR);
    PackageSpec spec = testing_support::ImagePackage("KPN-IMG", c.type, {{"image_new.img", "image"}});
    if (c.edit) c.edit(spec);
    AddPackage(spec);
    // Validation passes in every row, even for the wrong hash and the unknown type, so the
    // expected error has to come from the image step itself.
    ASSERT_EQ(KORU_SUCCESS, koru_instlprocess_valdiate_version(&m_installer));
    // The image step is called directly, so the index of the package to install is set by hand.
    data()->cur_pkg_index = 0;
    EXPECT_EQ(c.result, KORU_Install_Images(&m_installer));
    EXPECT_EQ(c.stored, Exists("/fs/images/image_new.img"));
    EXPECT_FALSE(Exists("/fs/images/extra_new.img"));
    // The installer object is shared by the rows. The wrong-hash row follows two successes, so a
    // failure has to take the flag back and not merely leave it alone.
    EXPECT_EQ(c.stored, m_installer.m_bImages_installed == 1);
    // The folder was removed before this row, so its absence shows that an unknown type is refused
    // without leaving extracted files behind.
    if (std::string(c.type) == "Firmware") EXPECT_FALSE(Exists(KORU_EXTRACT_IMAGES_DIR));
  }
}

TEST_F(ImageInstall, RoomForAMapIsMadeOnlyAfterTheReleaseAndKeepsWhatCannotBeUnmounted) {
  for (const char* image : {"map_ext.img", "voice_nav.img", "gracenotes.img", "nav_vca.img"})
    WriteText(std::string("/fs/images/") + image, "old");
  AddPackage(Map());
  ASSERT_EQ(KORU_SUCCESS, koru_instlprocess_valdiate_version(&m_installer));
  data()->cur_pkg_index = 0;
  // Nothing has been released yet, so the map is stored while the old images stay and no unmount
  // is tried.
  ASSERT_EQ(KORU_SUCCESS, KORU_Install_Images(&m_installer));
  EXPECT_TRUE(Exists("/fs/images/voice_nav.img"));
  EXPECT_EQ(0u, CommandCount("umount"));

  // "/fs/sd/MAP/" is missing: "map_ext.img" stays.
  m_installer.m_bResource_released = 1;
  ASSERT_EQ(KORU_SUCCESS, KORU_Install_Images(&m_installer));
  // The release is used up by one installation, so the next one that is to make room needs the
  // flag set again.
  EXPECT_EQ(0, m_installer.m_bResource_released);
  EXPECT_TRUE(Exists("/fs/images/map_ext.img"));
  EXPECT_FALSE(Exists("/fs/images/voice_nav.img"));
  EXPECT_FALSE(Exists("/fs/images/gracenotes.img"));
  EXPECT_FALSE(Exists("/fs/images/nav_vca.img"));
  EXPECT_EQ(1u, ToVoiceManager(0x7502));

  // With the mount point there, it is unmounted first.
  mkdir("/fs/sd", 0755);
  mkdir("/fs/sd/MAP", 0755);
  m_installer.m_bResource_released = 1;
  ASSERT_EQ(KORU_SUCCESS, KORU_Install_Images(&m_installer));
  EXPECT_FALSE(Exists("/fs/images/map_ext.img"));
  // Kept in a variable because each call of Commands() builds a new vector, and the search needs
  // the begin and end of the same one.
  const auto calls = Commands();
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), std::vector<std::string>{"umount", "-f", "/fs/sd/MAP/"}));
}

}  // namespace
}  // namespace engine_testing
