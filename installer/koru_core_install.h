// The installation engine proper: reading each package's signed version
// file, the loop that installs the packages of the selected section, the
// application, image and utility installations it routes to, and the
// switch of partitions and images for the next boot.
//
// Everything here runs on "InstallThread" and works on the one installer
// data record (KORU_Installer::dataObj) for the package at its
// ver_pkg_index (validation) or cur_pkg_index (installation).
//
// Text from a package's version file (file, script and part-number names)
// reaches a command only as a separate argument, after "--" where the
// program takes options, and only when it is one plain file name. A file
// that is written to a partition, moved into the image store or run must be
// among the files the version file lists with their hashes, so that the
// hash check covered it.
#pragma once

#include <cstdint>
#include <string>

#include "formats/koru_version_inf.h"
#include "installer/koru_installer.h"
#include "koru/koru_paths.h"
#include "koru/koru_types.h"

// Work folders in the install cache, and the store the images go to.
#define KORU_EXTRACT_APPS_DIR KORU_INSTALL_CACHE_DIR ".extract_apps/"
#define KORU_EXTRACT_IMAGES_DIR KORU_INSTALL_CACHE_DIR ".extract_images/"
#define KORU_EXTRACT_UTILITY_DIR KORU_INSTALL_CACHE_DIR ".extract_utility/"
#define KORU_INSTALL_TMP_DIR "/tmp/"

// The target's writers of the passive application partition and of the
// boot images.
#define KORU_UPDATE_PART_CMD "/sbin/update_part"
#define KORU_UPDATE_BOOT_CMD "update_boot"

// Members of an application package.
#define KORU_APPS_ARCHIVE "apps.tar.gz"
#define KORU_IFS_IMAGE "QNX-IFS"
#define KORU_MLO_IMAGE "MLO"

// Script kinds of ExecuteScript and KORU_Process_Utility.
constexpr int KORU_SCRIPT_PRE = 0;
constexpr int KORU_SCRIPT_POST = 1;

// Messages of the installation.
constexpr uint32_t KORU_WIFI_PKG_INSTALLED = 0x2015;       // to "WIFI_MID", no data
constexpr uint32_t KORU_WIFI_PKG_INSTALL_FAILED = 0x2016;  // to "WIFI_MID", no data
constexpr uint32_t KORU_BGMAP_UPDATE_COMPLETED = 0x7503;   // to "VCA_MGR_QUEUE", no data

// --- Version validation ----------------------------------------------------

// Reads the version file of every package of the section that is not
// installed yet: 0; LST_ALREADY_PROCESSED (1) when a cloud update brings a
// non-utility package while an activation is pending; KORU_ERROR (35) for
// any failed read or a section without packages. No clean-up.
KORU_ErrorCode KORU_Version_Validate(KORU_Installer* installer);

// The one extract-verify-parse of a package's signed version file: takes
// "Version.der" out of `package` into "/tmp/" (the path one argument),
// verifies it and parses the signed content into `record` with its file
// sizes summed; a package read in the cache (not `fromStick`) that is a
// utility is marked so at ver_pkg_index. The step that failed and its code:
// unpacking 10 (17 `fromStick`), the verification's code, 10 without a
// verified file, the parser's code; `verified` is the verified file.
struct KORU_VersionRead {
  enum Step { kUnpack, kVerify, kNoFile, kParse, kDone } step = kUnpack;
  KORU_ErrorCode code = KORU_ERROR;
  std::string verified;
};
KORU_VersionRead KORU_ReadVersionFile(const std::string& package, KORU_VersionInf* record, bool fromStick);

// Extracts, verifies and parses "Version.der" of the package at
// ver_pkg_index into its record and keeps the verified file as
// "/tmp/" + KPN + "_Version.inf". 0; 10 no version file in the package; 12
// no part number (or one that is not a plain file name); else the code of
// the verification (17, 19, 10) or of the parser (11, 13).
KORU_ErrorCode KORU_GetVerInfo_KPN(KORU_Installer* installer);

// Parses the Version.inf at `path` into `record` and sums its file sizes
// into TotalSize (saturating); the first form also marks the package at
// ver_pkg_index as a utility when the Type holds "Utility". The parser's
// result (0 success).
int KORU_VersionParse_KPN(const char* path, KORU_VersionInf* record);
int KORU_VersionParse_KPN_from_USB(const char* path, KORU_VersionInf* record);

// Sum of the record's listed file sizes, saturating at the largest value
// instead of wrapping round.
uint64_t KORU_SumFileSizes(const KORU_VersionInf& record, bool skipMapNewImage = false);

// true when `name` is one of the files the record lists (by exact name).
bool KORU_IsListedFile(const KORU_VersionInf& record, const std::string& name);

// --- Core installation loop ------------------------------------------------

// The loop over the section's packages, with the utility scripts before and
// after it and the switch when every package counts as installed. Each
// package's step ends in an outcome: counted as installed (the run's code
// stays), passed over (its code becomes the run's: 35 same version, the
// comparison's code), installed (0), failed (the loop ends with its code) or
// stopped (22, 23, 7, 29, or 35 when a mark was not stored). The switch
// step gives 24 when a package does not count as installed and 35 when the
// marked switch could not be recorded.
KORU_ErrorCode KORU_Install_KPN(KORU_Installer* installer);

// true when a package of the section was found installed in the same
// version already.
bool IsSameKPNAlrdyInstalled();

// Marks the unit provisioned after a USB provisioning and clears its DTC
// bits. `transactionInfoSaved` is the install session's flag as it was
// before the completion cleared it.
void koru_instlprocess_post_usbprov_installation(KORU_Installer* installer, uint8_t transactionInfoSaved);

// Ends an open transaction (koru_progress::ResetTransaction) and clears the
// directive's parse and validation marks, both stored. true when both were
// stored, or when no transaction is open (nothing is done then).
[[nodiscard]] bool KORU_ResetOpenTransaction();

// A one-byte tag of a partition name (never 0), distinct for the unit's
// two application partitions: which one an application was written to.
uint8_t KORU_PartitionTag(const char* name);

// Removes what a run staged that no switch will take into use: the
// "*_new.img" images and the pending version records, unless an earlier
// switch still waits for the next boot (its staged files are then kept),
// and clears the staged marks: whether the cleared marks were stored.
[[nodiscard]] bool KORU_RemoveStagedFiles();

// --- Applications ----------------------------------------------------------

// Installs the application package at cur_pkg_index onto the passive
// partition: 0; 15 no space; 18 hash mismatch or a consumed file not
// listed; 21 extraction failed; 25 a script failed; 35 any other failure.
KORU_ErrorCode KORU_Install_Apps(KORU_Installer* installer);

// Marks the application partition and IFS switch and the image update for
// the next boot: 0, or -2 when the library refused.
int KORU_Toggle_Apps(KORU_Installer* installer);
// Marks the image update only: 0 or -2.
int KORU_Toggle_Image();

// Unpacks the whole archive into `destination` (an existing folder): 0, or
// 21 (emergency call, missing folder, tar failed).
int KORU_Untar_Files(KORU_Installer* installer, const char* archive, const char* destination);

// Writes `archive` to the partition `partition` with "/sbin/update_part",
// up to three attempts: 0, or -2.
int KORU_Update_Utility_KPN(const char* archive, const char* partition);

// Copies the passive partition's name into app_path. Always 0.
int KORU_SaveBkupInFS_KPN();

// The verdict update_boot printed: the number at the start of `output`
// (leading blanks skipped) into `verdict`; false when it does not begin
// with a number.
bool KORU_ParseUpdateBootVerdict(const std::string& output, long* verdict);

// --- Images ----------------------------------------------------------------

// Installs the image package at cur_pkg_index into the image store: 0; 15;
// 18; 33 a map image could not be extracted; 25; 35 any other failure.
KORU_ErrorCode KORU_Install_Images(KORU_Installer* installer);

int koru_part1_bgmapupdate_space_available();
int koru_part1_bgmapupdate_space_not_available(KORU_Installer* installer);
int koru_part1_bkgrnd_mapupdate();
int koru_part2_bkgrnd_mapupdate(KORU_Installer* installer);
// Extracts, checks and moves one map image `name`: 0 (also for a name
// without ".img", which is skipped), 18, 33, 35.
int koru_part_bkgrnd_mapupdate_installation(const std::string& name);

// --- Utilities and scripts -------------------------------------------------

// Runs the pre-script (kind 0) or post-script (kind 1) of package i from
// `folder` with the USB mount path as its one argument: 0, or 25.
int ExecuteScript(KORU_Installer* installer, const std::string& folder, int kind, uint32_t i);

// Runs one utility package's script of kind `kind`: 0; 7 ESN mismatch; 15
// no space in "/tmp/"; 18 hash mismatch; 21 extraction failed; 25 script
// failed; else the code of the version comparison.
KORU_ErrorCode KORU_Process_Utility(KORU_Installer* installer, uint32_t i, int kind);

// The utility pre-scripts before the loop and post-scripts after it: the
// result of the last package examined; 35 for a section without packages.
KORU_ErrorCode KORU_PreProcessingScript_Utility(KORU_Installer* installer);
KORU_ErrorCode KORU_PostProcessingScript_Utility(KORU_Installer* installer);

// The record of package i, or null.
KORU_VersionInf* KORU_PackageRecord(uint32_t i);
