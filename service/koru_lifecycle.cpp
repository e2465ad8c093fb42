/*
 * Carries the application from process start to shutdown. KORU_Main prepares logging,
 * configuration, cache directories and version records, then hands control to the framework's
 * dispatcher. WexOnInitialization restores the persisted records, attaches the routing tables,
 * subscribes to notifications and starts two worker threads. The manager thread starts later, on
 * the first accepted wake-up report from either WexOnWakeup or PMCurrentState, with
 * g_wakealreadyrecieved keeping it to one start. Suspend and shutdown callbacks report back to the
 * power manager, and the records shared between threads are accessed under KORU_PersistLock.
 */
#include "service/koru_lifecycle.h"
#include "wex/wex_notifications.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "diagnostics/koru_cache.h"
#include "diagnostics/koru_interrogator.h"
#include "formats/koru_version_store.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "manager/koru_mgr_thread.h"
#include "network/koru_download_manager.h"
#include "platform/koru_config.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "platform/koru_sysmgr.h"
#include "platform/koru_unit_probes.h"
#include "service/koru_fw_handlers.h"
#include "service/koru_handler_tables.h"
#include "service/koru_power.h"
#include "service/koru_service_hooks.h"

CWexVersion g_WexVersion(1, 0, 1);
// The manager's child thread; null until Koru_Mgr_Initialization has created it.
HANDLE g_hThreadHandle = nullptr;
uint8_t* recvMsg_dil = nullptr;
// This handle and the next hold a usable thread only if pthread_create returned 0 for them.
pthread_t gthrdInterrogator;
pthread_t gthrdBGWorker;

namespace {

// Null selects the built-in zones in SetLogZones.
KORU_LogZonesHook g_logZonesHook = nullptr;

// Runs at the start of KORU_Main and again when the manager is set up, so a hook must be installed
// before the first of these to cover the whole run, and it must bear being called twice.
void SetLogZones() {
  if (g_logZonesHook != nullptr) {
    g_logZonesHook();
  } else {
    QfLogSetZones(5, 31, 30, 9, 8, 3);
  }
}

// The published notifications of the application.
const _WexNotificationsList kPublishedNotifications[] = {
    {KORU_NTFY_AVAILABILITY, 4, 1},
    {KORU_NTFY_LAST_UPDATE_CHECK, 400, 2},
    {KORU_NTFY_ZELLP_MIDSID, 8, 2},
    {KORU_NTFY_ZELLP_SM_MIDSID, 8, 2},
};

// Names a created thread; the OS takes at most 15 characters, the full
// name stays in the logs.
void NameThread(pthread_t thread, const char* name) {
  // Fifteen characters and the NUL. snprintf cuts a longer name, which pthread_setname_np would
  // otherwise refuse as out of range.
  char shortName[16];
  snprintf(shortName, sizeof(shortName), "%s", name);
  int rc = pthread_setname_np(thread, shortName);
  // The function returns its error number directly and does not set errno. An unnamed thread still
  // works, so this is only a warning.
  if (rc != 0) KORU_LOG(ZONE_WARN, "Unable to name the thread %s (%d)", name, rc);
}

// Reads the stored record `name` into `record` of `size` bytes. A stored
// record of another size is a failed read and changes nothing.
template <typename T>
bool ReadImmediateRecord(const char* name, T* record, uint32_t category) {
  // Lets callers pass a record pointer without checking it: a null one counts as a failed read, so
  // the success branch can use it freely.
  if (record == nullptr) return false;
  // The read fills only the stored bytes: reading into two differently
  // prefilled copies tells a record of exactly this size from a shorter one.
  uint8_t low[sizeof(T)];
  uint8_t high[sizeof(T)];
  // For a 4-byte T and 3 stored bytes, the last byte stays 0x00 in one copy and 0xFF in the other.
  // The comparison then differs and the read is refused.
  memset(low, 0x00, sizeof(low));
  memset(high, 0xFF, sizeof(high));
  if (NPSynchronousReadPersistentData(KORU_APP_NAME, name, low, sizeof(low), category) != eWexStatusOK) return false;
  if (NPSynchronousReadPersistentData(KORU_APP_NAME, name, high, sizeof(high), category) != eWexStatusOK) return false;
  if (memcmp(low, high, sizeof(low)) != 0) return false;
  // Taken only for the final copy, so other threads do not wait while the two reads run.
  KORU_PersistLock lock;
  // Overwrites the object's bytes directly, so T must be trivially copyable: plain data without
  // owned memory.
  memcpy(static_cast<void*>(record), low, sizeof(T));
  return true;
}

// true when the stored SystemDate was read back: the last-update-check
// record is rebuilt from it once its notification is registered.
bool ReadBackImmediateRecords() {
  // Follows the SystemDate record alone. The other reads may fail without affecting the result;
  // their records keep the values they had.
  bool dateRead = false;
  if (ReadImmediateRecord(KORU_NTFY_IMM_PERSIST_01, Obj_PersistData, KORU_PERSIST_CATEGORY_DEFAULT)) {
    KORU_PersistLock lock;
    // Stored bytes are taken over as they are, so the texts are terminated before other code
    // treats them as strings.
    KORU_TerminatePersistTexts(*Obj_PersistData);
    Obj_PersistData->reserved_152 = 0;
  } else {
    KORU_LOG(ZONE_ERR, "NPSynchronousReadPersistentData[PERSIST_SW_UPDATE] Failed");
  }

  if (ReadImmediateRecord(KORU_NTFY_IMM_PERSIST_03, ObjTrans_session, KORU_PERSIST_CATEGORY_FACTORY)) {
    uint8_t flag;
    {
      // The flag is copied out under the lock and logged after its release, a pattern the reads
      // below repeat, so logging does not hold up other threads.
      KORU_PersistLock lock;
      KORU_TerminatePersistTexts(*ObjTrans_session);
      flag = ObjTrans_session->Transaction_flag;
    }
    KORU_LOG(ZONE_INFO, "Persisted data: Transaction_flag = %d", flag);
  } else {
    KORU_LOG(ZONE_ERR, "NPSynchronousReadPersistentData[PERSIST_TRANS_SESSION] Failed");
  }

  if (ReadImmediateRecord(KORU_NTFY_IMM_PERSIST_06, ObjSystem_date, KORU_PERSIST_CATEGORY_DEFAULT)) {
    uint8_t pending;
    {
      KORU_PersistLock lock;
      pending = ObjSystem_date->trigger_cons_updt_next_cycle;
    }
    KORU_LOG(ZONE_INFO, "Persisted data: trigger_cons_updt_next_cycle = %d", pending);
    // Permits the caller to rebuild the last-update-check record, which needs a valid date.
    dateRead = true;
  } else {
    KORU_LOG(ZONE_ERR, "NPSynchronousReadPersistentData[PERSIST_SYSTEM_DATE] Failed");
  }

  // KORU_Main set this counter to 0, and a failed read leaves it there.
  if (ReadImmediateRecord(KORU_NTFY_IGNITION_COUNT, &g_IgnitionCountAtUpdtChecked, KORU_PERSIST_CATEGORY_DEFAULT)) {
    uint64_t count;
    {
      KORU_PersistLock lock;
      count = g_IgnitionCountAtUpdtChecked;
    }
    KORU_LOG(ZONE_INFO, "Persisted data: Ignition count at update check = %llu",
             static_cast<unsigned long long>(count));
  } else {
    KORU_LOG(ZONE_ERR, "NPSynchronousReadPersistentData[PERSIST_IGNITION_COUNT] Failed");
  }

  // The install and transaction sessions use the factory category, the other records the default
  // one. The category has to match the one the record is stored under.
  if (ReadImmediateRecord(KORU_NTFY_IMM_PERSIST_04, ObjInstall_session, KORU_PERSIST_CATEGORY_FACTORY)) {
    uint8_t status;
    {
      KORU_PersistLock lock;
      KORU_TerminatePersistTexts(*ObjInstall_session);
      status = ObjInstall_session->Install_Status_Flag;
    }
    KORU_LOG(ZONE_INFO, "Persisted data: Install_Status_Flag = %d", status);
  } else {
    KORU_LOG(ZONE_ERR, "NPSynchronousReadPersistentData[PERSIST_INSTALL_SESSION] Failed");
  }
  return dateRead;
}

void LogCacheFlags() {
  // Called at suspend and shutdown, where the record may not exist; then nothing is logged.
  if (Obj_PersistData == nullptr) return;
  uint8_t copied, validated, parsed;
  {
    // One lock covers the three reads, so the logged values belong to the same moment.
    KORU_PersistLock lock;
    copied = Obj_PersistData->Copy_to_cache_flag;
    validated = Obj_PersistData->LST_Validation;
    parsed = Obj_PersistData->LST_Parse;
  }
  KORU_LOG(ZONE_INFO, "Copy_to_cache_flag = %d, LST_Validation = %d, LST_Parse = %d", copied, validated, parsed);
}

}  // namespace

// Stores the hook without calling it; it takes effect at the next SetLogZones. Null brings back
// the built-in zones.
void KORU_SetLogZonesHook(KORU_LogZonesHook hook) { g_logZonesHook = hook; }

int KORU_Main(int argc, char** argv) {
  // Hooks and log zones come first, so that the lines logged from here on already follow the
  // chosen zones.
  KORU_RegisterServiceHooks();
  SetLogZones();
  KORU_LOG(ZONE_INFO, "KORU : Starting Application");
  // libcurl's global set-up is not thread-safe: done once, before any thread.
  if (KORU_DM_GlobalInit() != 0) KORU_LOG(ZONE_ERR, "HTTP client set-up failed");

  snprintf(app_path, sizeof(app_path), "%s", "/fs/mp/");
  // These values are set before the dispatcher runs, so the handlers start from a known state.
  // With date_call_back at 0, for example, the first clock notification is the one that counts the
  // day.
  trigger_CU = 0;
  date_call_back = 0;
  prov_file.clear();
  B_Wakeup = 1;
  g_IgnitionCountAtUpdtChecked = 0;

  // Never freed: the threads read the configuration until the process ends.
  Obj_koru_zellconfig = new (std::nothrow) KORU_Config();
  // The nothrow form of new gives null instead of an exception, and start-up goes on without a
  // configuration object.
  if (Obj_koru_zellconfig == nullptr) {
    KORU_LOG(ZONE_ERR, "Cann't create object for config parameter reading");
  } else if (KORU_ReadKoruConfig() != 0) {
    KORU_LOG(ZONE_ERR, "Unable to read config parameters from %s", KORU_CONFIG_FILE);
  }

  for (const char* dir : {KORU_CACHE_DIR, KORU_INSTALL_CACHE_DIR}) {
    // A non-zero result covers an existing directory as well as a real failure, so it is expected
    // on later boots and does not stop start-up.
    if (KORU_CreateDir(dir, KORU_DIR_MODE) == 0) {
      KORU_LOG(ZONE_INFO, "Caching path %s is created", dir);
    } else {
      KORU_LOG(ZONE_ERR, "Caching path %s is already exists or there is an issue in directory creation", dir);
    }
  }

  // An activation left by the last boot is finished before the installed
  // records are loaded.
  if (KORU_ClearCache_MV_PNDG_VER() == 0) {
    KORU_LOG(ZONE_INFO, "Caching path %s is cleared & .Version is updated", KORU_CACHE_DIR);
  } else {
    KORU_LOG(ZONE_ERR, "Caching path %s is not cleared and .Version is not updated", KORU_CACHE_DIR);
  }

  // Loads the version records that KORU_InfDataLog and KORU_Get_Inf_Data use below, so it has to
  // come before them.
  if (KORU_read_InfFiles() != 0) KORU_LOG(ZONE_ERR, "Error in reading the Inf files");

  // Fills the partition names while no worker or manager thread has been started yet, so they need
  // no lock.
  koru_get_app_active_passive_partiotions();

  KORU_InfDataLog();
  KORU_LOG(ZONE_INFO, "CCPU Version : %s", KORU_Get_Inf_Data("Application", KORU_INF_TAG_VERSION).c_str());

  QfLogSetProcessName(KORU_APP_NAME);
  // The application runs inside this call. When it returns the process is ending, and a framework
  // failure is logged but still gives 0.
  if (WexDispatcherWithArguments(KORU_APP_NAME, argc, argv, nullptr) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "KORU : Framework Failure");
  }
  KORU_LOG(ZONE_INFO, "KORU : End of the Application");
  return 0;
}

// ---------------------------------------------------------------------------
extern "C" eWexStatus WexOnInitialization(HANDLE hApp) {
  // Four failures end the initialization early with their status: the wake-up registration, the
  // power manager's table, the registration of the published notifications and the outbound
  // diagnostic callback. The other failures are logged and start-up continues.
  KORU_LOG_ENTER();
  eWexStatus st = PowerRegisterForOnWakeupLevel(hApp, 4, false);
  if (st != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "PowerRegisterForOnWakeupLevel Failed Status:0x%x", static_cast<unsigned>(st));
    return st;
  }

  st = WexAttachCallbacksToDispatcher(hApp, KORU_PM_NAME, KORU_PWMProtocolMsgHandlers, KORU_PWM_PROTOCOL_ROWS);
  if (st != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexAttachCallbacksToDispatcher to KORU_PWMProtocolMsgHandlers Failed Status:0x%x ",
             static_cast<unsigned>(st));
    return st;
  }

  // The records must exist before they are registered and read back, because the reads copy into
  // them.
  if (Obj_PersistData != nullptr) {
    KORU_LOG(ZONE_INFO, "Persisted object is already created");
  } else {
    KORU_CreatePersistData();
  }

  if (KORURegisterImmediatePersistence(hApp) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Registration for Immediate Persistence failure");
  }

  // Kept until the notifications are registered, since the rebuilt record is published only then.
  const bool dateRead = ReadBackImmediateRecords();

  // The persistence service answers the reads of the persisted
  // notifications with these two commands.
  if (WexAttachCallbackToDispatcher(hApp, KORU_NPP_SERVICE_NAME, NPS_GET_PERS_DATA_FAILED_ACK,
                                    KORU_GetPersDataFailedCb) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexAttachCallbackToDispatcher for NPS_GET_PERS_DATA_FAILED_ACK Failed");
  }
  if (WexAttachCallbackToDispatcher(hApp, KORU_NPP_SERVICE_NAME, NPS_GET_PERS_DATA_ACK, KORU_GetPersDataAckCb) !=
      eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexAttachCallbackToDispatcher for NPS_GET_PERS_DATA_ACK Failed");
  }

  // A failure of this table or the timer's is only logged; st is overwritten by the next call.
  st = WexAttachCallbacksToDispatcher(hApp, KORU_APP_NAME, KORU_ProtocolMsgHandlers, KORU_PROTOCOL_ROWS);
  if (st != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexAttachCallbacksToDispatcher to KORU_ProtocolMsgHandlers Failed Status:0x%x ",
             static_cast<unsigned>(st));
  }
  st = WexAttachCallbacksToDispatcher(hApp, KORU_TIMER_NAME, g_TimerPauseCallbackHandlers, KORU_TIMER_PAUSE_ROWS);
  if (st != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexAttachCallbacksToDispatcher to g_TimerPauseCallbackHandlers Failed Status:0x%x ",
             static_cast<unsigned>(st));
  }

  // The count is derived from the array, so a new row is registered without a further change.
  st = WexNPRegisterNotifications(hApp, kPublishedNotifications,
                                  sizeof(kPublishedNotifications) / sizeof(kPublishedNotifications[0]));
  if (st != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexNPRegisterNotifications Failed Status:0x%x", static_cast<unsigned>(st));
    // Leaving here skips the service tables, the subscriptions and the worker threads.
    return st;
  }
  // Published only now that its notification is registered, so that the
  // rebuilt record is stored and delivered.
  if (dateRead) KORU_SendSWCheckdateInfo();
  // The record resets of an activation that main finished take effect on
  // the records just read back, before anything reads them.
  if (KORU_FinishActivationRecords() != 0) {
    KORU_LOG(ZONE_ERR, "The records of the last activation are not reset");
  }

  // Start-up goes on after a failed table: each is only logged.
  (void)KORU_AttachHandlerTables(hApp, KORU_ServiceTables, [](const KORU_HandlerTable& table, eWexStatus status) {
    KORU_LOG(ZONE_ERR, "WexAttachCallbacksToDispatcher to %s Failed Status:0x%x ", table.name,
             static_cast<unsigned>(status));
  });

  // The answers arrive as the two acknowledgement commands attached above, so the reads must not
  // move ahead of those attachments.
  for (const char* name : {KORU_NTFY_LAST_UPDATE_CHECK, KORU_NTFY_ZELLP_MIDSID, KORU_NTFY_ZELLP_SM_MIDSID}) {
    if (WexNPReadPersistedData(hApp, name) != eWexStatusOK) {
      KORU_LOG(ZONE_ERR, "WexNPReadPersistedData of %s Failed", name);
    }
  }

  // Subscribed after the records are restored and the tables attached, so the handlers find both
  // in place.
  st = WexSubscribeNotificationsWithCallback(hApp, _g_KORU_notification_callbacks, KORU_NOTIFICATION_ROWS);
  if (st != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexSubscribeNotificationsWithCallback Failed Status:0x%x ", static_cast<unsigned>(st));
  }

  const uint32_t available = 1;
  if (WexNPPublishNotification(hApp, KORU_NTFY_AVAILABILITY, &available, sizeof(available)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "%s publication failed", KORU_NTFY_AVAILABILITY);
  }

  provisioningflag = static_cast<uint8_t>(KORU_Get_ProvFlag());
  // Only a unit without provisioning registers for the heartbeat, and a failed registration does
  // not stop start-up.
  if (provisioningflag == 0) {
    KORU_LOG(ZONE_INFO, "Module is unprovisioned, so registering to heartbeat");
    eWexStatus reg = SystemManagerRegistration(hApp);
    if (reg != eWexStatusOK) KORU_LOG(ZONE_ERR, "Error: In Registering with the System Manager %d", reg);
  }

  KORU_StartWorkerPthreads();

  // The probe opens the disk device, so its answer is kept as 1 or 0 instead of being asked for
  // again.
  g_is8gbautotrigger = IsZell8GB() ? 1 : 0;

  st = WexAttachCallbackToDispatcher(hApp, KORU_OUTBOUND_DIAG_NAME, KORU_OUTBOUND_DIAG_RESPONSE,
                                     KORU_Response_for_Outbound_Data);
  if (st != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexAttachCallbacksToDispatcher Failed - Status(%d)", st);
    // The worker threads are already running at this point; returning early leaves out the state
    // request below.
    return st;
  }

  // Asks for the present power state, so that a unit already awake need not wait for a wake-up
  // report. PMCurrentState handles such a state and ignores it if WexOnWakeup was first.
  if (KORU_SendMcMsg(KORU_MOD_POWER_MANAGER, KORU_APP_NAME, CID_PM_GET_CURRENT_STATE_REQ, 0, nullptr) == 0) {
    KORU_LOG(ZONE_INFO, "Sent CID_PM_GET_CURRENT_STATE_REQ successfully to the PM");
  } else {
    KORU_LOG(ZONE_ERR, "Could not send CID_PM_GET_CURRENT_STATE_REQ to PM");
  }
  KORU_LOG_EXIT();
  return 0;
}

eWexStatus SystemManagerRegistration(HANDLE hApp) {
  // The fields set below are the whole registration; no heartbeat callback is given. Any failure
  // status is logged and returned as eKoruStatusFail.
  tModuleDescription description;
  snprintf(description.pstModuleName, sizeof(description.pstModuleName), "%s", KORU_SYSMGR_MODULE_NAME);
  snprintf(description.pstModulePath, sizeof(description.pstModulePath), "%s", "/fs/mp/apps/");
  description.bCritical = 1;
  description.bRebootRequired = 0;
  description.u8RetryCount = 0;
  description.u8ModuleID = 11;
  description.bHeartBeatRequired = 1;
  description.fnCbHeartBeatStatus = nullptr;
  eWexStatus st = RegisterWithSystemManager(hApp, description);
  if (st != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Registering with System Manager Failed %d", st);
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Registering with System Manager succeed");
  return 0;
}

void KORU_StartWorkerPthreads() {
  // Never freed: the thread may keep its argument until the process ends.
  recvMsg_dil = new uint8_t[8]();
  // The workers' receive queues exist before the threads run, so that a
  // request sent right after start-up waits for its worker instead of being
  // lost; each worker opens the same queue again on its own thread.
  for (const char* queue : {KORU_DIL_THREAD, KORU_BG_WORKER_QUEUE}) {
    // Opened and closed straight away: the aim is that the queue exists, not to receive here.
    HANDLE h = McOpenReceiver(queue);
    if (h) McClose(h);
  }
  // pthread_create returns its error number directly. If this thread cannot be created, that is
  // logged and the second one is still tried.
  int rc = pthread_create(&gthrdInterrogator, nullptr, KORU_Handle_ReqstDil, recvMsg_dil);
  if (rc == 0) {
    NameThread(gthrdInterrogator, KORU_DIL_THREAD);
  } else {
    KORU_LOG(ZONE_ERR, "Unable to create the thread %s (%d)", KORU_DIL_THREAD, rc);
  }
  rc = pthread_create(&gthrdBGWorker, nullptr, KORU_background_worker, nullptr);
  if (rc == 0) {
    // The thread's name is a different constant from the name of its queue, KORU_BG_WORKER_QUEUE.
    NameThread(gthrdBGWorker, KORU_BG_WORKER_THREAD);
  } else {
    KORU_LOG(ZONE_ERR, "Unable to create the thread %s (%d)", KORU_BG_WORKER_THREAD, rc);
  }
}

// ---------------------------------------------------------------------------
extern "C" eWexStatus WexOnStart(HANDLE) {
  // This callback and the four after it only log their call and report success; the application
  // does its work in the initialization, wake-up and shutdown callbacks.
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return 0;
}
extern "C" eWexStatus WexOnStop(HANDLE) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return 0;
}
extern "C" eWexStatus WexOnDestroy(HANDLE) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return 0;
}
extern "C" eWexStatus WexCreateStateMachine(HANDLE) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return 0;
}
extern "C" eWexStatus WexSSFrameworkInterface(HANDLE) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return 0;
}
extern "C" eWexStatus WexOnDebugDump(HANDLE) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  // Unlike its neighbours, this callback returns its own status value and not 0.
  return eWexStatusDebugDump;
}

// ---------------------------------------------------------------------------
extern "C" eWexStatus WexOnWakeup(HANDLE hApp) {
  if (g_wakealreadyrecieved) {
    KORU_LOG(ZONE_INFO, "Wake is already received");
    return 0;
  }
  // Set before the data is examined: the first report is the only one acted on.
  g_wakealreadyrecieved = 1;
  // Longer messages are refused, shorter ones accepted: the zero-initialised record below keeps 0
  // in the fields a short message does not fill.
  if (WexGetMsgLength(hApp) > sizeof(KORU_WakeupData)) {
    KORU_LOG(ZONE_ERR, "Message length is greater than buffer size, so can't proceed !!!");
    return eKoruStatusFail;
  }
  KORU_WakeupData data{};
  if (WexGetMsgData(hApp, &data, sizeof(data)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Unable to get data");
    return eKoruStatusFail;
  }
  // In transport mode the manager is not started. The flag is already set, so a later state report
  // does not start it either.
  if (data.transport_mode == KORU_TRANSPORT_MODE) {
    KORU_LOG(ZONE_INFO, "ZELL came up with Transport mode");
    return 0;
  }
  // Only a normal wake-up starts the manager; the other modes are logged and reported as handled.
  switch (data.wake_mode) {
    case KORU_WAKE_MODE_NORMAL:
      KORU_LOG(ZONE_INFO, "ZELL came up with normal WakeUp");
      InitializeAtWakeUp(hApp);
      break;
    case KORU_WAKE_MODE_SUSPEND:
      KORU_LOG(ZONE_INFO, "ZELL - suspend WakeUp");
      break;
    case KORU_WAKE_MODE_LVI:
      KORU_LOG(ZONE_INFO, "ZELL - LVI functionality");
      break;
    default:
      KORU_LOG(ZONE_INFO, "ZELL wake mode = %d", static_cast<int>(data.wake_mode));
      break;
  }
  return 0;
}

eWexStatus PMCurrentState(HANDLE hApp) {
  if (WexGetMsgLength(hApp) > sizeof(KORU_PMCurrentState)) {
    KORU_LOG(ZONE_ERR, "Message length is greater than buffer size, so can't proceed !!!");
    return eKoruStatusFail;
  }
  KORU_PMCurrentState state{};
  if (WexGetMsgData(hApp, &state, sizeof(state)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Unable to get data");
    return eKoruStatusFail;
  }
  // Both conditions count: the state must be awake, and no earlier report may have been taken. A
  // state other than awake leaves the flag alone, so a later wake-up still works.
  if (state.current_state != KORU_POWER_STATE_AWAKE || g_wakealreadyrecieved) {
    KORU_LOG(ZONE_INFO, "Ignore Wake status message from PM");
    return 0;
  }
  // Returns before the flag is set, so a later report without transport mode can still start the
  // manager. WexOnWakeup differs here, as it sets the flag first.
  if (state.transport_mode == KORU_TRANSPORT_MODE) {
    KORU_LOG(ZONE_INFO, "ZELL came up with Transport mode");
    return 0;
  }
  KORU_LOG(ZONE_INFO, "Status is wakeup, intialize TOR_PAL threads");
  // Set before the start is attempted, so a failed start is not repeated by a later report.
  g_wakealreadyrecieved = 1;
  InitializeAtWakeUp(hApp);
  return 0;
}

eWexStatus InitializeAtWakeUp(HANDLE hApp) {
  // A missing record is only logged; the manager is started all the same.
  if (Obj_PersistData != nullptr) {
    KORU_PersistLock lock;
    Obj_PersistData->WakeUp_flag = 1;
  } else {
    KORU_LOG(ZONE_ERR, "Obj_PersistData = NULL, Obj_PersistData->WakeUp_flag is not set ");
  }
  // Collects pointers, not copies, so the manager works on the same records as this thread and
  // needs KORU_PersistLock for them. Pointers to records that were not created are passed on as
  // null.
  PersistentObjs objects{Obj_PersistData, ObjTrans_session, ObjInstall_session, ObjSystem_date};
  return Koru_Mgr_Initialization(&objects, hApp);
}

eWexStatus Koru_Mgr_Initialization(PersistentObjs* objects, HANDLE hApp) {
  SetLogZones();
  // Without the handle the sends below fail, each with its own line.
  (void)KORU_OpenMcHandle();
  // Sent before the thread is created, so the power manager gets its answer even when the handle
  // is null or the start below fails.
  if (KORU_SendMcMsg(KORU_MOD_POWER_MANAGER, KORU_APP_NAME, WAKEUP_COMPLETE, 0, nullptr) == 0) {
    KORU_LOG(ZONE_INFO, "WAKEUP_COMPLETE:message sent %x successfully to the PM", WAKEUP_COMPLETE);
  } else {
    KORU_LOG(ZONE_ERR, "WAKEUP_COMPLETE:Could not send message %x to PM", WAKEUP_COMPLETE);
  }
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  g_hThreadHandle = WexCreateChildThread(hApp, KORU_MGR_THREAD, KoruMgrOnStart, KoruMgrOnStop);
  if (g_hThreadHandle == nullptr) {
    KORU_LOG(ZONE_ERR, "\nThread Creation failed.\n");
    return eKoruStatusFail;
  }
  // The start data holds four pointers: its length is the record's own size.
  if (WexStartChildThread(hApp, g_hThreadHandle, sizeof(PersistentObjs), objects) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "\nThread Start Failed.\n");
    // g_hThreadHandle keeps the created thread's handle although it was not started, so a non-null
    // handle does not prove that the manager runs.
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "\nThread started.\n");
  return 0;
}

// ---------------------------------------------------------------------------
extern "C" eWexStatus WexOnSuspend(HANDLE hApp) {
  // "PwrMgr/Power/LevelSP" reaches this callback without the wrapper's
  // check: anything but the 4-byte suspend type is refused here, so that a
  // short message is not taken for a suspend or a master reset.
  if (WexGetMsgLength(hApp) != sizeof(uint32_t)) {
    KORU_LOG(ZONE_ERR, "Suspend data of %" PRIu32 " bytes refused", WexGetMsgLength(hApp));
    return eKoruStatusFail;
  }
  uint32_t type = 0;
  if (WexGetMsgData(hApp, &type, sizeof(type)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Unable to get data");
    return eKoruStatusFail;
  }
  if (type == KORU_SUSPEND_NORMAL) {
    // The flags are logged before the answer, which is the last step of a normal suspend.
    LogCacheFlags();
    if (KORU_SendMcMsg(KORU_MOD_POWER_MANAGER, KORU_APP_NAME, SUSPEND_COMPLETE, 0, nullptr) == 0) {
      KORU_LOG(ZONE_INFO, "SUSPEND_COMPLETE:message %x sent successfully to PM", SUSPEND_COMPLETE);
    } else {
      KORU_LOG(ZONE_ERR, "SUSPEND_COMPLETE:Could not send message %x to PM", SUSPEND_COMPLETE);
    }
    return 0;
  }
  if (type == KORU_SUSPEND_MASTER_RESET) {
    // The power manager gets its answer whatever the clearing achieved.
    if (KORU_MasterReset_ClearCache() == 0) {
      KORU_LOG(ZONE_INFO, "Master reset: caches cleared");
    } else {
      KORU_LOG(ZONE_ERR, "Master reset: nothing cleared from the caches");
    }
    // Sent after the clearing has finished, so the answer does not overtake the work it reports.
    if (KORU_SendMcMsg(KORU_MOD_POWER_MANAGER, KORU_APP_NAME, MASTER_RESET_COMPLETE, 0, nullptr) == 0) {
      KORU_LOG(ZONE_INFO, "MASTER_RESET_COMPLETE:message %x sent successfully to PM", MASTER_RESET_COMPLETE);
    } else {
      KORU_LOG(ZONE_ERR, "MASTER_RESET_COMPLETE:Could not send message %x to PM", MASTER_RESET_COMPLETE);
    }
    return 0;
  }
  KORU_LOG(ZONE_ERR, "Invalid suspend type");
  // An unknown type gets no answer to the power manager, and -1 sets it apart from the
  // eKoruStatusFail of unreadable data.
  return -1;
}

extern "C" eWexStatus WexOnShutdown(HANDLE) {
  if (Obj_PersistData != nullptr) {
    KORU_PersistLock lock;
    Obj_PersistData->reserved_152 = 0;
  }
  // The block above has released the lock by now, and LogCacheFlags takes it again itself.
  LogCacheFlags();
  if (KORU_SendMcMsg(KORU_MOD_POWER_MANAGER, KORU_APP_NAME, SHUTDOWN_COMPLETE, 0, nullptr) == 0) {
    KORU_LOG(ZONE_INFO, "SHUTDOWN_COMPLETE:message %x sent successfully to PM", SHUTDOWN_COMPLETE);
  } else {
    KORU_LOG(ZONE_ERR, "SHUTDOWN_COMPLETE:Could not send message %x to PM", SHUTDOWN_COMPLETE);
  }
  return 0;
}

extern "C" eWexStatus WexOnEShutdown(HANDLE) {
  // Answers at once, without touching a record or waiting for the lock, so a thread that holds the
  // lock cannot delay an emergency shutdown.
  if (KORU_SendMcMsg(KORU_MOD_POWER_MANAGER, KORU_APP_NAME, EMERGENCY_SHUTDOWN_COMPLETE, 0, nullptr) == 0) {
    KORU_LOG(ZONE_INFO, "EMERGENCY_SHUTDOWN_COMPLETE:message %x sent successfully to PM", EMERGENCY_SHUTDOWN_COMPLETE);
  } else {
    KORU_LOG(ZONE_ERR, "EMERGENCY_SHUTDOWN_COMPLETE:Could not send message %x to PM", EMERGENCY_SHUTDOWN_COMPLETE);
  }
  return 0;
}
