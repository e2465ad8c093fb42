// The installer base class and the small routines every installer shares.
//
// Each medium has its installer (USB stick, WiFi, phone link), all derived
// from KORU_Installer. The installation flow on "InstallThread" calls the
// virtual operations below without knowing the medium; each operation has a
// base behaviour, and the pure ones must be given by every installer. All
// of them run on "InstallThread".
#pragma once

#include <cstdint>
#include <string>

#include "installer/koru_installer_data.h"
#include "koru/koru_types.h"
#include "wex/wex_types.h"
#include "wex/wex_utils.h"

class KORU_Installer {
 public:
  KORU_Installer() = default;
  virtual ~KORU_Installer() = default;
  KORU_Installer(const KORU_Installer&) = delete;
  KORU_Installer& operator=(const KORU_Installer&) = delete;

  // --- Virtual operations, in the order of the installer interface -------

  // Sends a prepared status message (the file at `path`) to the cloud. Base:
  // sends nothing, 0.
  virtual eWexStatus PostStatusMsgsToCloud(const std::string& path);
  // Brings every package of the directive into the install cache: 0 when all
  // are there, DWNLD_BY_CALLBACK when the download goes on through callbacks,
  // else the failure. Base: 0.
  virtual KORU_ErrorCode DownloadPackages();
  // Medium checks before a download. A non-zero result ends the download
  // request without a message from the install thread, so an override
  // reports to the manager itself. Base: -2.
  virtual eWexStatus PreDownloadMediumSpecific();
  // Set-up before a resumed installation (normally the pre-installation pass
  // with resume 1); a non-zero code is reported as phase 4. Base: 0.
  virtual KORU_ErrorCode PreInstallMediumSpecific(uint8_t resume);
  // Names the directive or manifest file to parse.
  virtual KORU_ErrorCode ManifestfilePath(std::string& path) = 0;
  // Records the update type and its mode (RecordUpdateType) and returns this
  // installer, or null when it does not serve `updateType`.
  virtual KORU_Installer* Initialize(uint32_t updateType) = 0;
  // Checks that the packages fit before the download: 0, else a code such
  // as MEM_NOSPACE_TO_COPY, RESOURCE_RELEASE_MAP or RESOURCE_RELEASE_NAV_VOICE.
  // Base: KORU_ERROR.
  virtual KORU_ErrorCode validate_available_space();
  // On a resume, re-establishes the cache paths of the packages. Base: 0.
  virtual KORU_ErrorCode set_resume_copy_path();
  // Size in bytes of one package at `source` (a path or a URL); 0 when it
  // cannot be found.
  virtual uint64_t GetSizeofPkgsToBeInstalled(const std::string& source) = 0;
  // A chunked download reported the chunk of `packageName` written. Base: 0.
  virtual eWexStatus HandleDownloadCallbacks(const std::string& packageName);
  // Requests the next package of a chunked download. Base: 0.
  virtual eWexStatus DownloadManager();
  // The medium answered a download pause. Base: 0.
  virtual eWexStatus HandleDownloadPauseCallbacks(uint8_t answer);
  // The medium went away during the download.
  virtual eWexStatus HandleDownloadMediaDisconnected() = 0;
  // true when the directive holds a single utility package. Base: false.
  virtual bool HasOnlyOneUtility();

  // --- Shared steps -------------------------------------------------------

  // Pre-installation: parses the directive once per update, marks revoked
  // packages, then checks the space (or, on a resume, re-establishes the
  // cache paths). Returns the code.
  KORU_ErrorCode koru_instlprocess_pre_installation(uint8_t resume);

  // VHM mode is wanted for USB and WiFi updates (types 0, 1, 4, 5), but not
  // for a phone-link update nor for a directive of a single utility package.
  bool isVHMToBeStarted();

  // The one installer-data record of the process; never null.
  static InstallerData* GetInstallerDataObj() { return dataObj; }

  // Created at static initialisation and never destroyed.
  static inline InstallerData* dataObj = new InstallerData();
  // 1 once application or image partitions were marked for switching in this
  // process; never cleared before the reboot. The payload of 0x70F.
  static inline uint8_t m_bYetToActivate_flag = 0;

  uint8_t m_bApps_installed = 0;     // an application package was installed in this run
  uint8_t m_bImages_installed = 0;   // an image package was installed in this run
  uint8_t m_bAll_installed = 0;      // every package of the directive was installed
  uint8_t m_bResource_released = 0;  // navigation and voice released their resources

 protected:
  // What every Initialize records: Update_type and UpdateMode_type of the
  // installer data and the update type of PersistData (published with the
  // record's next publication).
  void RecordUpdateType(uint32_t updateType, uint32_t updateMode);
};

// ---------------------------------------------------------------------------
// The process-wide copier of packages into the cache. The manager thread
// stops a running copy with its stopRequest (emergency call).
extern QFFileCopier g_Copy_Cache_QFFileCopier;

// Copies `source` to `destination` with the shared copier: 0, or -2 when the
// copy failed or was stopped ("Transferring contents from %s to %s
// unsuccessful using blocks."). A missing path gives -2 without copying.
int KORU_CopyLargeFile(const char* source, const char* destination);

// When the last installation completed (InstallSession's install status),
// removes the packages "*.tar.gz" and "*.TAR.GZ" from the install cache.
// Always 0.
int koru_remove_InstalledPacks();

// Timers over CLOCK_MONOTONIC: StartTimer and StopTimer fill `start` and
// `stop` (0, or -2 after "clock get time"); KORU_Time_diff gives stop - start
// in seconds.
int StartTimer(InstallTimes* times);
int StopTimer(InstallTimes* times);
double KORU_Time_diff(const InstallTimes* times);

// A copy of `text` with every character found in `set` replaced by
// `replacement`; an empty text or set leaves the text as it is.
std::string KORU_ReplaceStrChar(const std::string& text, const std::string& set, char replacement);

// Hook after the packages are installed; does nothing. Always 0.
int KORU_PrintInstallDetailsKPN();

// A consumer update over WiFi or the phone link (update types 5 and 3).
bool KORU_IsCloudUpdate(uint32_t updateType);
