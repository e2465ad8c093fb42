// The USB installer: the installer of update types 0 (a USB stick) and 1
// (USB provisioning: the directive file is named by the VIN).
//
// Stick layout, below the mount path usb_mnt (which ends in '/'): the
// directive file "install.lst", else "autoinstall.lst" (type 0), or the VIN
// followed by ".lst" (type 1); the packages in the folder "ZellDepot", each
// named by its Open value relative to the mount path.
//
// The chosen directive file is copied into "/fs/images/koru_cache/" under
// its own name; that copy is the one parsed and, on a resume, found again
// through the install session's directive path. Packages are copied into
// "/fs/images/koru_installcache/" with a persisted mark each; map and
// navigation-voice packages stay on the stick and are installed from there.
// Everything runs on "InstallThread".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/koru_version_inf.h"
#include "installer/koru_installer.h"
#include "koru/koru_paths.h"

// The package folder on the stick.
#define KORU_USB_PACKAGE_DIR "ZellDepot"

// Full path of the directive file chosen on the stick (empty when the
// cached copy was taken); post-installation renames it for RenameLst.
constexpr size_t KORU_LST_FILEPATH_SIZE = 1024;
extern char lst_filepath[KORU_LST_FILEPATH_SIZE];

class KORU_UsbInstaller : public KORU_Installer {
 public:
  // Copies the packages of the selected section into the install cache
  // (CopyToCache), from the stick's package folder.
  KORU_ErrorCode DownloadPackages() override;
  // Start of a download request: 0 to go on, -2 when the directive file was
  // already processed (0x712 sent) or its comparison's reset could not be
  // stored (0x70D {35, 4, 0} sent). Empties the install cache of the
  // packages of a completed installation in every case.
  eWexStatus PreDownloadMediumSpecific() override;
  // Pre-installation for a resumed installation; a failure is reported as
  // 0x710 {code, 4, 0} and returned.
  KORU_ErrorCode PreInstallMediumSpecific(uint8_t resume) override;
  // The directive file to parse: the cached one of a resume or of a
  // transaction's second phase, else the stick's, copied into the cache.
  // 0; MEM_NOSPACE_TO_COPY when the copy fails; KORU_ERROR when there is none.
  KORU_ErrorCode ManifestfilePath(std::string& path) override;
  // This installer for types 0 and 1, else null (nothing changed).
  KORU_Installer* Initialize(uint32_t updateType) override;
  // Verifies each package's version file on the stick and decides whether
  // the packages fit the image store (see the .cpp for the rules).
  KORU_ErrorCode validate_available_space() override;
  // On a resume: points each map or navigation-voice package missing from
  // the cache back at the stick.
  KORU_ErrorCode set_resume_copy_path() override;
  // Size in bytes of the file at `source`; 0 when it cannot be read.
  uint64_t GetSizeofPkgsToBeInstalled(const std::string& source) override;
  eWexStatus HandleDownloadMediaDisconnected() override;
  // true when the section holds one package whose last unsigned version
  // file ("/tmp/Version.inf") names a utility.
  bool HasOnlyOneUtility() override;

  // 0 all packages in the cache; LST_PKG_FILE_NOT_FOUND; PKG_COPY_FAILED
  // (also when a copied mark could not be stored); PKG_REVOKED; KORU_ERROR
  // (no package folder while not resuming, or no package).
  KORU_ErrorCode CopyToCache();
  // 0 to go on, 1 already processed, -2 the reset of a new directive file
  // could not be stored.
  int koru_instlprocess_compare_directve_reset_perstdata();
  // The cached directive file of a resume or second phase: 0, else KORU_ERROR.
  KORU_ErrorCode ResumeManifestfile(std::string& path);
  // Unpacked size of map or navigation-voice package `index` in `size`.
  // Always -2 (the size is the result).
  int find_uncompressed_pkg_size(const KORU_VersionInf& record, uint64_t& size, uint32_t index);
};
