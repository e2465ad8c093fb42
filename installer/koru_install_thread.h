// "InstallThread": the framework child thread on which every installation
// step runs, and its thread object, the installer manager.
//
// The manager thread creates the thread and starts it with
// Koru_InstallOnStart; from then on it only reacts to messages, routed by
// (sender, command):
//   "KoruMgrThread": 0x70B download, 0x70E install, 0x721 activate the
//       transaction, 0x71B resources released, 0x722 new consumer-update
//       manifest, 0x72B reset the post-update log flag
//   "InstallThread" (itself): 0x725 next phone-link package
//   "USBUPDT_MID": 0x724 phone-link chunk written, 0x726 phone-link pause
//       answer, 0x727 download medium gone
// The same id under another sender reaches no handler. Every payload is read
// into a record of its exact size; a message of another length is refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "installer/koru_installer.h"
#include "koru/koru_types.h"
#include "wex/wex_types.h"

// Start function of "InstallThread". 2 for a null handle; -2 when one of
// the three handler tables cannot be attached (the others stay attached);
// else the status of storing the installer manager as thread data.
eWexStatus Koru_InstallOnStart(HANDLE hApp);
// Stop function: frees the installer manager and its installers, clears the
// thread data and detaches the thread's name from its dispatcher. 2 for a
// null handle, 22 without an application name, else the detach status.
eWexStatus Koru_InstallOnStop(HANDLE hApp);

// ---------------------------------------------------------------------------
// Installers of the media. The installer manager makes one installer per
// medium at construction, through the factory registered for it: the
// composition root registers the WiFi and phone-link installers (their
// library sits above this one); the USB installer's factory defaults to
// KORU_MakeUsbInstaller. A medium without a factory, or whose factory gives
// no installer, has no installer: its update types find none.
enum KORU_InstallerMedium : uint32_t {
  KORU_INSTALLER_USB = 0,     // update types 0 and 1
  KORU_INSTALLER_WIFI = 1,    // update types 5 and 4
  KORU_INSTALLER_XELWAY = 2,  // update type 3
  KORU_INSTALLER_MEDIUM_COUNT = 3,
};
using KORU_InstallerFactory = std::unique_ptr<KORU_Installer> (*)();

// Registers (or, with null, removes) the factory of a medium. Takes effect
// for installer managers constructed afterwards, that is at the next start
// of "InstallThread". Call before the manager thread starts its children.
void KORU_SetInstallerFactory(KORU_InstallerMedium medium, KORU_InstallerFactory factory);
// The USB installer (installer/), the default factory of KORU_INSTALLER_USB.
std::unique_ptr<KORU_Installer> KORU_MakeUsbInstaller();

// The install thread's object (its thread data).
class InstallerManager {
 public:
  InstallerManager();
  ~InstallerManager();
  InstallerManager(const InstallerManager&) = delete;
  InstallerManager& operator=(const InstallerManager&) = delete;

  // The installer of `updateType`, initialised for it, or null. Sets
  // m_curUpdateType to the type whether an installer is found or not.
  KORU_Installer* GetInstallerObject(uint32_t updateType);
  uint32_t CurrentUpdateType() const { return m_curUpdateType; }

  // Handlers (Koru_InstallOnStart attaches them). 0, or -2 on failure.
  eWexStatus OnDownload(HANDLE hApp);
  eWexStatus OnInstall(HANDLE hApp);
  eWexStatus OnTransactionWXCU(HANDLE hApp);
  eWexStatus OnSetResourceReleaseResponse(HANDLE hApp);
  eWexStatus OnNewWXCuManifest(HANDLE hApp);
  eWexStatus OnResetPostDil(HANDLE hApp);
  eWexStatus ManageDownload(HANDLE hApp);
  eWexStatus ManageDownloadCallbacks(HANDLE hApp);
  eWexStatus ManageDownloadPauseCallbacks(HANDLE hApp);
  eWexStatus ManageDownloadFailureBczMediumDisconnect(HANDLE hApp);

  // Clean-up when the update type changes: the directive flags, the cache
  // of the other family of media (USB or network) and the directive files
  // that `newUpdateType` does not use. Always 0.
  eWexStatus Reset_PreswitchingInfo(uint32_t newUpdateType);
  // Deletes from "/fs/images/koru_cache/" every directive file that
  // `updateType` does not keep, each with its ".trans" and ".old" companions.
  void RemoveDirectiveFilesExcept(uint32_t updateType);

  // What the install command does with the core installation's code `code`
  // of `installer`: reports it to the manager, then runs post-installation
  // unless a pop-up utility paused the installation.
  void ReportInstallResult(KORU_Installer* installer, uint32_t code);

 private:
  // The installer of `updateType` for a command that needs one; logs and
  // gives null when there is none (or no installer data).
  KORU_Installer* InstallerFor(uint32_t updateType);
  // Reads an 8-byte download request (or its echo); logs a refusal.
  static bool ReadDownloadRequest(HANDLE hApp, KORU_DownloadRequest* request);
  // The installer of the phone-link callbacks: only while the update in
  // progress is a phone-link one, so that a late callback of an abandoned
  // phone-link download cannot take over another medium's update.
  KORU_Installer* PhoneLinkInstaller(const char* what);

  std::map<uint32_t, KORU_Installer*> m_installerMap;
  std::unique_ptr<KORU_Installer> m_installers[KORU_INSTALLER_MEDIUM_COUNT];
  uint32_t m_curUpdateType = KORU_UPDATE_NONE;
  // An installation of this run has asked for the post-update log. The
  // user's request resets a stale ask before its own installation can end;
  // a reset that comes later (a resumed installation ran first) is not the
  // request's to make.
  bool m_postDilAskedInThisRun = false;
};
