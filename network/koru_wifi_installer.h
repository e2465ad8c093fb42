// The installer of the two WiFi update types: 5, the consumer update, whose
// directive file is the cloud's manifest "CU_BOM.lst", and 4, the
// provisioning, whose directive file is the provisioning server's
// "Prov_BOM.lst". It measures the packages against the free space of
// "/fs/images/" by the sizes the server reports and downloads each package
// of the selected section from its Open value (a URL) into the cache;
// validation and installation are the common flow of the install thread.
//
// A download resumes across reboots: a package whose copied flag is set and
// whose file is in the cache is skipped, and a partial file is continued
// from its end.
//
// Each package is written to the cache under the last path element of its
// Open value, as the directive intake sets it (copy_to_cache); the intake
// refuses a name that is no plain file name or one of the cache's own files
// (KORU_IsAcceptedOpenValue), so a manifest cannot make a download replace
// the files the update itself works from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "installer/koru_installer.h"

class KORU_WiFiInstaller : public KORU_Installer {
 public:
  // Payload of the provisioning progress 0xF5.
  struct ProgressRecord {
    uint8_t reserved = 0;
    uint8_t package = 0;  // package being downloaded, from 1
    uint8_t count = 0;    // packages of the section
  };
  static_assert(sizeof(ProgressRecord) == 3, "WiFi provisioning progress wire size");

  KORU_WiFiInstaller() = default;
  ~KORU_WiFiInstaller() override = default;

  KORU_ErrorCode DownloadPackages() override;
  eWexStatus PreDownloadMediumSpecific() override;
  KORU_ErrorCode PreInstallMediumSpecific(uint8_t resume) override;
  KORU_ErrorCode ManifestfilePath(std::string& path) override;
  KORU_Installer* Initialize(uint32_t updateType) override;
  KORU_ErrorCode validate_available_space() override;
  uint64_t GetSizeofPkgsToBeInstalled(const std::string& source) override;
  eWexStatus HandleDownloadCallbacks(const std::string& packageName) override;
  eWexStatus DownloadManager() override;
  eWexStatus HandleDownloadPauseCallbacks(uint8_t answer) override;
  eWexStatus HandleDownloadMediaDisconnected() override;

  // The download pass of DownloadPackages.
  KORU_ErrorCode DownloadToCacheWiFi();

  const ProgressRecord& Progress() const { return m_progress; }

 private:
  ProgressRecord m_progress;
  // The download before this one failed (the persisted failure mark as the
  // download request found it, before this download set it again).
  uint8_t m_failedBefore = 0;
};

// Factory for the install thread (update types 5 and 4).
std::unique_ptr<KORU_Installer> KORU_MakeWiFiInstaller();
