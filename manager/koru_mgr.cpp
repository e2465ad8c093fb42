// The manager object and its thread: start and stop of "KoruMgrThread",
// the persisted records it works on, and its six child threads.
#include "manager/koru_mgr.h"

#include <boost/make_shared.hpp>
#include <cinttypes>

#include "installer/koru_install_thread.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "manager/koru_mgr_thread.h"
#include "manager/koru_usb_watchers.h"
#include "network/koru_network_threads.h"

const char* const KORU_INVALID_MOUNT_POINT = "Invalid Mount Point";

TORPAL_Mgr* TORPAL_Mgr::m_torPalMgr = nullptr;

// The names are looked up by KORU_MgrChild value, so this list must follow the order of that
// enumeration. It differs from the start order in kChildren, where provisioning comes last.
TORPAL_Mgr::TORPAL_Mgr(HANDLE hApp)
    : CWexHSM(hApp),
      m_childThreadNames{KORU_USB_INSERT_THREAD, KORU_USB_REMOVE_THREAD, KORU_INSTALL_THREAD,
                         KORU_WIFI_PROV_THREAD,  KORU_WIFI_CU_THREAD,    KORU_APP_CU_THREAD},
      m_strUsbMountPoint(KORU_INVALID_MOUNT_POINT) {}

TORPAL_Mgr::~TORPAL_Mgr() = default;

// The handle counts only on the first call, which builds the object; later calls return that same
// object and ignore the argument.
TORPAL_Mgr* TORPAL_Mgr::GetInstance(HANDLE hApp) {
  // Created on the manager thread, the only one that calls this; the object
  // lives as long as the process.
  if (m_torPalMgr == nullptr) m_torPalMgr = new TORPAL_Mgr(hApp);
  return m_torPalMgr;
}

// Takes over the four pointers, not the records behind them. A null argument leaves the pointers
// already held as they are.
void TORPAL_Mgr::SetPersistentObjsInMgr(const PersistentObjs* objects) {
  if (objects == nullptr) {
    KORU_LOG(ZONE_ERR, "Obj_PersistData is not available l_stPersistentData is NULL");
    return;
  }
  m_Obj_PersistData = objects->persistData;
  m_Obj_TransSession = objects->transSession;
  m_Obj_InstallSession = objects->installSession;
  m_Obj_SystemDate = objects->systemDate;
}

// Hands out the same pointers the manager uses, so a child thread started with them works on the
// manager's own records.
void TORPAL_Mgr::GetPersistentObjsInMgr(PersistentObjs* objects) const {
  if (objects == nullptr) {
    KORU_LOG(ZONE_ERR, "l_stPersistentData is NULL");
    return;
  }
  objects->persistData = m_Obj_PersistData;
  objects->transSession = m_Obj_TransSession;
  objects->installSession = m_Obj_InstallSession;
  objects->systemDate = m_Obj_SystemDate;
}

// The handler tables are attached before any child exists, so the manager's handlers are in place
// when a child starts to send. On failure nothing is undone here: children already running are
// left for the caller to stop with DeInit.
eWexStatus TORPAL_Mgr::Init(HANDLE hApp) {
  if (AttachHandlerTables(hApp) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Attaching callbacks and events failed ");
    return eKoruStatusFail;
  }
  if (CreateAndStartAllChildThreads(hApp) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "\nThread creation failed.\n");
    return eKoruStatusFail;
  }
  return eWexStatusOK;
}

namespace {
// Ties a child's slot in the name and handle arrays to its start and stop callbacks. The slot
// comes from index, not from the row's position, so rows can be reordered to change the start
// order.
struct ChildThread {
  KORU_MgrChild index;
  CbFuncPtr start;
  CbFuncPtr stop;
  bool persistentObjs;  // started with the PersistentObjs record
};

// In the order they are created and started.
const ChildThread kChildren[KORU_CHILD_COUNT] = {
    {KORU_CHILD_USB_INSERT, InsertUsbThreadOnStart, InsertUsbThreadOnStop, false},
    {KORU_CHILD_USB_REMOVE, RemoveUsbThreadOnStart, RemoveUsbThreadOnStop, false},
    {KORU_CHILD_INSTALL, Koru_InstallOnStart, Koru_InstallOnStop, true},
    {KORU_CHILD_WIFI_CU, Koru_WifiConUpdateOnStart, Koru_WifiConUpdateOnStop, false},
    {KORU_CHILD_XELWAY_CU, Koru_XelwayUpdateOnStart, Koru_XelwayUpdateOnStop, false},
    {KORU_CHILD_WIFI_PROV, Koru_WifiProvisioningOnStart, Koru_WifiProvisioningOnStop, false},
};

// The order in which DeInit stops them.
const KORU_MgrChild kStopOrder[KORU_CHILD_COUNT] = {
    KORU_CHILD_USB_INSERT, KORU_CHILD_USB_REMOVE, KORU_CHILD_INSTALL,
    KORU_CHILD_WIFI_CU,    KORU_CHILD_WIFI_PROV,  KORU_CHILD_XELWAY_CU,
};
}  // namespace

eWexStatus TORPAL_Mgr::CreateAndStartAllChildThreads(HANDLE hApp) {
  if (hApp == nullptr) {
    KORU_LOG(ZONE_ERR, "\nThread Creation failed.\n");
    return eKoruStatusNullObject;
  }
  for (const ChildThread& child : kChildren) {
    const std::string& name = m_childThreadNames[child.index];
    HANDLE thread = WexCreateChildThread(hApp, name.c_str(), child.start, child.stop);
    // Stored before the start is tried, so DeInit also finds and destroys a child whose start
    // failed.
    m_hChildThreads[child.index] = thread;
    if (thread == nullptr) {
      // A child that cannot be created is left out; the others still run.
      KORU_LOG(ZONE_ERR, "Creation of %s failed, not started", name.c_str());
      continue;
    }
    PersistentObjs objects{};
    GetPersistentObjsInMgr(&objects);
    // Children without the flag are started with no data at all, and must not expect any in their
    // start callback.
    eWexStatus status = child.persistentObjs
                            ? WexStartChildThread(hApp, thread, sizeof(objects), &objects)
                            : WexStartChildThread(hApp, thread, 0, nullptr);
    if (status != eWexStatusOK) {
      KORU_LOG(ZONE_ERR, "\nThread Start Failed.\n");
      KORU_LOG(ZONE_ERR, "Start of %s failed, status=%d", name.c_str(), status);
      // Unlike a failed creation, a failed start ends the loop. If the install thread does not
      // start, the two USB threads are already running, the three network threads are never
      // created, and the error makes Init fail.
      return status;
    }
  }
  return eWexStatusOK;
}

// Works after a partial start and when called twice: slots without a thread are skipped, and each
// slot is emptied once its thread is destroyed.
void TORPAL_Mgr::DeInit(HANDLE hApp) {
  if (hApp == nullptr) return;
  for (KORU_MgrChild index : kStopOrder) {
    // A reference, so that setting it to null below clears the array slot and not a local copy.
    HANDLE& thread = m_hChildThreads[index];
    if (thread == nullptr) continue;
    // Stopped first and destroyed second, because the handle must still be valid for the stop
    // call.
    WexStopChildThread(hApp, thread, 0, nullptr);
    WexDestroyChildThread(hApp, thread);
    thread = nullptr;
  }
  m_hFrameworkSender = nullptr;
  m_hPauseTimer = nullptr;
}

// Returns the stored availability byte of the medium; an unknown medium number counts as not
// available.
uint8_t TORPAL_Mgr::GetMediumStatus(uint32_t medium) const {
  switch (medium) {
    case KORU_MEDIUM_USB: return m_bUSB_available;
    case KORU_MEDIUM_WIFI: return m_bWiFi_available;
    case KORU_MEDIUM_XELWAY: return m_bXelway_available;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
eWexStatus KoruMgrOnStart(HANDLE hApp) {
  if (hApp == nullptr) {
    KORU_LOG(ZONE_ERR, "Thread App Handle Null.");
    return eKoruStatusInvldHandle;
  }
  const char* name = WexGetAppName(hApp);
  KORU_LOG(ZONE_INFO, "Thread %s starting", name ? name : "");
  TORPAL_Mgr* manager = TORPAL_Mgr::GetInstance(hApp);
  if (manager == nullptr) {
    KORU_LOG(ZONE_ERR, "Manager object is NULL");
    return eKoruStatusNullObject;
  }
  eWexStatus status = WexSetThreadSpecificData(hApp, manager);
  if (status != eWexStatusOK) return status;

  // The record holds four pointers: exactly its own size, or nothing is
  // taken (the manager then runs without records).
  PersistentObjs objects{};
  if (WexGetMsgLength(hApp) == sizeof(objects) && WexGetMsgData(hApp, &objects, sizeof(objects)) == eWexStatusOK) {
    manager->SetPersistentObjsInMgr(&objects);
  } else {
    KORU_LOG(ZONE_ERR, "\n WexGetMsgData Failed...\n");
    KORU_LOG(ZONE_ERR, "start data of %" PRIu32 " bytes not taken", WexGetMsgLength(hApp));
  }

  if (manager->Init(hApp) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Manager Initialization failed");
    // Init can fail with some children already running, so they are stopped and destroyed here
    // before the error is returned.
    manager->DeInit(hApp);
    return eKoruStatusFail;
  }
  if (manager->BuildStateMachine() != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "State Machine failed to create");
    return eKoruStatusFail;
  }
  // From here on the thread has a state machine. KORU_PostMessageEvent drops an event without an
  // error while there is none, so messages handled before this point raise no events.
  WexSetStateMachine(hApp, manager);
  manager->WexStart(boost::make_shared<CEventData>(evStart));
  KORU_LOG(ZONE_INFO, "State Machine started");
  return eWexStatusOK;
}

// Undoes the thread's link to the manager and then detaches its service. Missing or unclearable
// thread data is only logged, so the detach is still tried; a missing name ends the stop, since
// the service is detached by name.
eWexStatus KoruMgrOnStop(HANDLE hApp) {
  if (hApp == nullptr) {
    KORU_LOG(ZONE_ERR, "Thread App Handle Null.");
    return eKoruStatusInvldHandle;
  }
  // The manager itself lives on: only the thread lets go of it.
  if (WexGetThreadSpecificData(hApp) == nullptr) KORU_LOG(ZONE_ERR, "Manager Object Null");
  eWexStatus status = WexSetThreadSpecificData(hApp, nullptr);
  if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "WexSetThreadSpecificData error, status=%d", status);
  const char* name = WexGetAppName(hApp);
  if (name == nullptr) {
    KORU_LOG(ZONE_ERR, "WexGetAppName returned NULL");
    return eKoruStatusNullObject;
  }
  status = WexDetachServiceFromDispatcher(hApp, name);
  if (status != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Error detaching service %s from dispatcher, status=%d", name, status);
    return status;
  }
  return eWexStatusOK;
}
