// "InstallThread": start and stop, the three handler tables, the installer
// lookup and the handlers that only forward to an installer or update the
// persisted records. The download and install commands are in
// koru_install_commands.cpp.
#include "installer/koru_install_thread.h"

#include <atomic>
#include <cstring>

#include "installer/koru_progress_store.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "platform/koru_handler_table.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "wex/wex_framework.h"

namespace {

// Factories of the media's installers; the USB installer lives in this
// library, the others are registered from above.
std::atomic<KORU_InstallerFactory> g_factories[KORU_INSTALLER_MEDIUM_COUNT] = {
    {KORU_MakeUsbInstaller}, {nullptr}, {nullptr}};

// Update types served by each medium's installer, in the map's insertion order.
struct MediumTypes {
  KORU_InstallerMedium medium;
  uint32_t types[2];
  uint32_t count;
};
constexpr MediumTypes kMediumTypes[] = {
    {KORU_INSTALLER_USB, {KORU_UPDATE_USB, KORU_UPDATE_USB_PROVISIONING}, 2},
    {KORU_INSTALLER_WIFI, {KORU_UPDATE_WIFI_CU, KORU_UPDATE_WIFI_PROVISIONING}, 2},
    {KORU_INSTALLER_XELWAY, {KORU_UPDATE_XELWAY_CU}, 1},
};

// Reaches one handler of the thread's installer manager; without one the
// message is dropped with 0.
template <typename T, eWexStatus (T::*Handler)(HANDLE)>
eWexStatus InstallManagerCallback(HANDLE hApp) {
  T* manager = static_cast<T*>(WexGetThreadSpecificData(hApp));
  if (!manager) return eKoruStatusOK;
  return (manager->*Handler)(hApp);
}

const _WexProtocolCallbackHandler kManagerRows[] = {
    {EKORU_Manager_DownloadRequest, InstallManagerCallback<InstallerManager, &InstallerManager::OnDownload>},
    {EKORU_Manager_InstallRequest, InstallManagerCallback<InstallerManager, &InstallerManager::OnInstall>},
    {EKORU_Manager_Activate_Transaction,
     InstallManagerCallback<InstallerManager, &InstallerManager::OnTransactionWXCU>},
    {EKORU_Installer_SetResourceReleaseResponse,
     InstallManagerCallback<InstallerManager, &InstallerManager::OnSetResourceReleaseResponse>},
    {EKORU_Manager_Consider_NewManifest,
     InstallManagerCallback<InstallerManager, &InstallerManager::OnNewWXCuManifest>},
    {EKORU_Manager_ResetPostDIL, InstallManagerCallback<InstallerManager, &InstallerManager::OnResetPostDil>},
};
const _WexProtocolCallbackHandler kOwnRows[] = {
    {EKORU_Installer_ManageDownload, InstallManagerCallback<InstallerManager, &InstallerManager::ManageDownload>},
};
const _WexProtocolCallbackHandler kAppRows[] = {
    {EKORU_Installer_DownloadPackageChunk,
     InstallManagerCallback<InstallerManager, &InstallerManager::ManageDownloadCallbacks>},
    {EKORU_Installer_DownloadPauseResponse,
     InstallManagerCallback<InstallerManager, &InstallerManager::ManageDownloadPauseCallbacks>},
    {DOWNLOAD_MediumDisconnected,
     InstallManagerCallback<InstallerManager, &InstallerManager::ManageDownloadFailureBczMediumDisconnect>},
};

const KORU_HandlerTable kTables[] = {
    KORU_CallbackTable(KORU_MGR_THREAD, "the manager's commands", kManagerRows),
    KORU_CallbackTable(KORU_INSTALL_THREAD, "the thread's own commands", kOwnRows),
    KORU_CallbackTable(KORU_APP_NAME, "the phone-link download reports", kAppRows),
};

void LogTableFailure(const KORU_HandlerTable& table, eWexStatus /*status*/) {
  KORU_LOG(ZONE_ERR, "Attaching the install thread's table for %s failed", table.sender);
}

// Reads the current message's payload into `dest` when it has exactly
// `size` bytes.
bool ReadExact(HANDLE hApp, void* dest, uint32_t size) {
  if (WexGetMsgLength(hApp) != size) return false;
  return WexGetMsgData(hApp, dest, size) == eWexStatusOK;
}

}  // namespace

void KORU_SetInstallerFactory(KORU_InstallerMedium medium, KORU_InstallerFactory factory) {
  if (medium < KORU_INSTALLER_MEDIUM_COUNT) g_factories[medium].store(factory);
}

// ---------------------------------------------------------------------------
// Start and stop

eWexStatus Koru_InstallOnStart(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  auto* manager = new InstallerManager();
  // The handlers work on the process-wide records; the start data only
  // names them again.
  PersistentObjs objects{};
  if (ReadExact(hApp, &objects, sizeof(objects))) KORU_LOG(ZONE_INFO, "\n WexGetMsgData Success...\n");
  else KORU_LOG(ZONE_ERR, "\n WexGetMsgData Failed...\n");
  eWexStatus status = WexSetThreadSpecificData(hApp, manager);
  if (status != eWexStatusOK) {
    // Nothing would ever reach or free it.
    delete manager;
  }
  if (KORU_AttachHandlerTables(hApp, kTables, LogTableFailure) != eWexStatusOK) status = eKoruStatusFail;
  return status;
}

eWexStatus Koru_InstallOnStop(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  auto* manager = static_cast<InstallerManager*>(WexGetThreadSpecificData(hApp));
  if (manager) {
    WexSetThreadSpecificData(hApp, nullptr);
    delete manager;
  }
  return KORU_DetachOwnTable(hApp);
}

// ---------------------------------------------------------------------------
// The installer manager

InstallerManager::InstallerManager() {
  for (const MediumTypes& m : kMediumTypes) {
    KORU_InstallerFactory factory = g_factories[m.medium].load();
    if (!factory) continue;
    m_installers[m.medium] = factory();
    if (!m_installers[m.medium]) continue;
    for (uint32_t i = 0; i < m.count; ++i) m_installerMap[m.types[i]] = m_installers[m.medium].get();
  }
}

InstallerManager::~InstallerManager() { m_installerMap.clear(); }

KORU_Installer* InstallerManager::GetInstallerObject(uint32_t updateType) {
  m_curUpdateType = updateType;
  auto it = m_installerMap.find(updateType);
  if (it == m_installerMap.end()) return nullptr;
  return it->second->Initialize(updateType);
}

KORU_Installer* InstallerManager::InstallerFor(uint32_t updateType) {
  KORU_Installer* installer = GetInstallerObject(updateType);
  if (!installer) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Failed to get Installer Object for Given UpdateType=%d", static_cast<int>(updateType));
    return nullptr;
  }
  return KORU_Installer::GetInstallerDataObj() ? installer : nullptr;
}

bool InstallerManager::ReadDownloadRequest(HANDLE hApp, KORU_DownloadRequest* request) {
  if (ReadExact(hApp, request, sizeof(*request))) return true;
  KORU_LOG(ZONE_ERR, "SWHOOK:: Download medium info is not available");
  return false;
}

KORU_Installer* InstallerManager::PhoneLinkInstaller(const char* what) {
  if (m_curUpdateType != KORU_UPDATE_XELWAY_CU) {
    KORU_LOG(ZONE_WARN, "%s dropped: the update in progress (type %u) is not a phone-link one", what,
             m_curUpdateType);
    return nullptr;
  }
  return InstallerFor(KORU_UPDATE_XELWAY_CU);
}

// ---------------------------------------------------------------------------
// Handlers of "KoruMgrThread"

eWexStatus InstallerManager::OnResetPostDil(HANDLE /*hApp*/) {
  if (m_postDilAskedInThisRun) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: The post-update log asked for by this run's installation is kept");
    return eKoruStatusOK;
  }
  return koru_progress::ClearPostDilDue() ? eKoruStatusOK : eKoruStatusFail;
}

// The records' publications are all attempted; the result says whether
// every one reached storage (the manager expects no answer, so a lost one is
// only logged by the persistence layer and reported here).
eWexStatus InstallerManager::OnNewWXCuManifest(HANDLE /*hApp*/) {
  return koru_progress::ResetForNewManifest() ? eKoruStatusOK : eKoruStatusFail;
}

eWexStatus InstallerManager::OnTransactionWXCU(HANDLE /*hApp*/) {
  return koru_progress::HandOverTransaction() ? eKoruStatusOK : eKoruStatusFail;
}

eWexStatus InstallerManager::OnSetResourceReleaseResponse(HANDLE hApp) {
  KORU_DownloadRequest request{};
  if (!ReadDownloadRequest(hApp, &request)) return eKoruStatusFail;
  KORU_Installer* installer = InstallerFor(request.update_type);
  if (!installer) return eKoruStatusFail;
  installer->m_bResource_released = 1;
  return KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_INSTALL_THREAD,
                                 EKORU_Manager_ResourceReleaseResponse_Go_to_Download, sizeof(request), &request);
}

// ---------------------------------------------------------------------------
// Handlers of the phone-link download

eWexStatus InstallerManager::ManageDownload(HANDLE /*hApp*/) {
  KORU_Installer* installer = PhoneLinkInstaller("Next phone-link package request");
  if (!installer) return eKoruStatusFail;
  return installer->DownloadManager();
}

eWexStatus InstallerManager::ManageDownloadCallbacks(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusOK;
  // The package name the phone-link service reported, NUL-terminated within
  // its 255 bytes; a longer message is refused.
  char name[255] = {};
  const uint32_t length = WexGetMsgLength(hApp);
  if (length > sizeof(name) || WexGetMsgData(hApp, name, sizeof(name)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Downloaded package name of %u bytes refused", length);
    return eKoruStatusFail;
  }
  name[sizeof(name) - 1] = '\0';
  KORU_LOG(ZONE_INFO, "Downloaded Package path = %s", name);
  KORU_Installer* installer = PhoneLinkInstaller("Phone-link chunk report");
  if (!installer) return eKoruStatusFail;
  return installer->HandleDownloadCallbacks(name);
}

eWexStatus InstallerManager::ManageDownloadPauseCallbacks(HANDLE hApp) {
  uint8_t answer = 0;
  if (!ReadExact(hApp, &answer, sizeof(answer))) {
    KORU_LOG(ZONE_ERR, "Phone-link pause answer unreadable");
    return eKoruStatusFail;
  }
  KORU_Installer* installer = PhoneLinkInstaller("Phone-link pause answer");
  if (!installer) return eKoruStatusFail;
  return installer->HandleDownloadPauseCallbacks(answer);
}

eWexStatus InstallerManager::ManageDownloadFailureBczMediumDisconnect(HANDLE /*hApp*/) {
  KORU_LOG(ZONE_INFO, "Medium used for downloading = %d", static_cast<int>(m_curUpdateType));
  KORU_Installer* installer = GetInstallerObject(m_curUpdateType);
  if (installer) installer->HandleDownloadMediaDisconnected();
  return eKoruStatusOK;
}
