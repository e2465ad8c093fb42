/*
 * Announces this process to the system manager and answers the heartbeat service's requests,
 * driven by framework callbacks. RegisterWithSystemManager parks a record in p_tModuleConfig, and
 * the readiness notification encodes it, sends it and frees it. The heartbeat side advances in
 * steps: a subscription, then the available notification, which opens the service and asks for a
 * session, then the acknowledgement, which delivers the session handle that responses need. The
 * process-wide handles carry the state from one callback to the next, so a null handle tells a
 * handler which step has not been reached.
 */
#include "platform/koru_sysmgr.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "koru/koru_byte_order.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "qnx/qnx_stubs.h"
#include "wex/wex_framework.h"
#include "wex/wex_notifications.h"
#include "wex/wex_sessions.h"

// Owned here and freed through ReleaseRecord. Null means there is nothing to send.
tModuleConfig* p_tModuleConfig = nullptr;
HANDLE _g_hHeartBeatSeriviceHandle = nullptr;
// Set only by the open-session acknowledgement. Each place that clears the service handle clears
// this one too, so a session does not outlive its service.
HANDLE _g_hHeartBeatSessionHandle = nullptr;
// Null means that requests are answered without asking anyone first.
HeartBeatStatusCallback fnCbHeartBeatStatus = nullptr;

// The sizes of this table and the two below are passed as literal counts (1, 2 and 3) where they
// are registered, so a new entry needs its count changed there as well.
const _WexNotificationCallbackHandler _g_SM_notification_callbacks[1] = {
    {"SysMgr/SysMgrRegistrationReady", _OnSystemManagerAvailable},
};

const _WexNotificationCallbackHandler _g_HeartBeat_notification_callbacks[2] = {
    {"HeartBeat/Available", _OnHeartBeatAvailable},
    {"HeartBeat/Unavailable", _OnHeartBeatUnavailable},
};

// Attached in _OnHeartBeatAvailable, once the service is open.
const _WexProtocolCallbackHandler _g_HeartBeat_protocol_callbacks[3] = {
    {HB_OPEN_SESSION_ACK, _OnHeartBeatClientOpenSessionAck},
    {HB_CLOSE_SESSION_ACK, _OnHeartBeatClientCloseSessionAck},
    {HB_REQUEST, _OnHeartBeatRequest},
};

namespace {

constexpr const char* kSysMgrName = KORU_SYSMGR_NAME;
constexpr const char* kHeartBeatName = KORU_HEARTBEAT_NAME;


// Copies at most size-1 characters of a field that may lack its NUL; the
// destination is zeroed already.
void CopyText(char* dst, size_t size, const char* src, size_t srcSize) {
  // strnlen stops at srcSize, so a full field without a NUL is not read past its end. With both
  // sizes 100 and 100 characters present, n goes from 100 to 99 and byte 99 keeps its zero. The
  // size must be at least 1, since size - 1 would wrap for 0.
  size_t n = strnlen(src, srcSize);
  if (n > size - 1) n = size - 1;
  memcpy(dst, src, n);
}

// Keeps a process that is itself the service from subscribing to or opening itself. An application
// without a name matches nothing and is treated as an ordinary client.
bool AppIs(HANDLE hApp, const char* name) {
  const char* app = WexGetAppName(hApp);
  return app != nullptr && strcmp(app, name) == 0;
}

// Handles appear in the log as 32-bit numbers.
unsigned HandleBits(HANDLE h) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)); }

// Clearing the pointer matters as much as the delete: _OnSystemManagerAvailable takes null as its
// sign that the record is gone. Calling this with no record does nothing.
void ReleaseRecord() {
  delete p_tModuleConfig;
  p_tModuleConfig = nullptr;
}

}  // namespace

// Writes field by field at fixed offsets instead of copying the struct, which ends in a pointer:
// with 8-byte pointers it would take 792 bytes, not 788, and would carry a process address. The
// initial memset supplies the padding byte 775, the tails of the texts and the empty callback
// slot.
void tModuleConfig_Encode(const tModuleConfig& c, uint8_t out[kModuleConfigWireSize]) {
  memset(out, 0, kModuleConfigWireSize);
  // The text fields are copied with their last byte left 0, so each stays
  // NUL-terminated on the wire.
  CopyText(reinterpret_cast<char*>(out + 0), 100, c.pstModuleName, sizeof(c.pstModuleName));
  CopyText(reinterpret_cast<char*>(out + 100), 100, c.pstModulePath, sizeof(c.pstModulePath));
  CopyText(reinterpret_cast<char*>(out + 200), 500, c.pstModuleParams, sizeof(c.pstModuleParams));
  CopyText(reinterpret_cast<char*>(out + 700), 64, c.pstQueueName, sizeof(c.pstQueueName));
  // The texts take 100 + 100 + 500 + 64 bytes, so the numbers start at 764.
  KORU_PutLe32(out + 764, static_cast<uint32_t>(c.bCritical));
  KORU_PutLe32(out + 768, static_cast<uint32_t>(c.bRebootRequired));
  out[772] = c.u8Priority;
  out[773] = c.u8RetryCount;
  out[774] = c.u8ModuleID;
  KORU_PutLe32(out + 776, static_cast<uint32_t>(c.s32ProcessID));
  KORU_PutLe32(out + 780, static_cast<uint32_t>(c.bHeartBeatRequired));
  // 784..787: the status-callback slot stays 0.
}

// ---------------------------------------------------------------------------
// System manager.

eWexStatus RegisterWithSystemManager(HANDLE hApp, tModuleDescription description) {
  KORU_LOG_ENTER();
  // Both required texts are checked before anything is allocated or replaced, so a rejected
  // description leaves an earlier record and the heartbeat state as they were.
  if (description.pstModuleName[0] == '\0') {
    KORU_LOG(ZONE_ERR, "Invalid param: pstModuleName");
    return eKoruStatusFail;
  }
  if (description.pstModulePath[0] == '\0') {
    KORU_LOG(ZONE_ERR, "Invalid param: pstModulePath");
    return eKoruStatusFail;
  }

  // The nothrow form makes the null check below effective, and the member initializers zero the
  // text arrays, which CopyText relies on for the terminating NUL.
  tModuleConfig* config = new (std::nothrow) tModuleConfig();
  if (config == nullptr) {
    KORU_LOG(ZONE_ERR, "System out of memory, malloc Failed.");
    return eKoruStatusFail;
  }
  CopyText(config->pstModuleName, sizeof(config->pstModuleName), description.pstModuleName,
           sizeof(description.pstModuleName));
  CopyText(config->pstModulePath, sizeof(config->pstModulePath), description.pstModulePath,
           sizeof(description.pstModulePath));
  if (description.pstModuleParams[0] == ' ') {
    KORU_LOG(ZONE_INFO, "Empty param list: pstModuleName");
  } else {
    CopyText(config->pstModuleParams, sizeof(config->pstModuleParams), description.pstModuleParams,
             sizeof(description.pstModuleParams));
  }
  const char* app = WexGetAppName(hApp);
  // Without an application name the queue name stays empty, and _OnSystemManagerAvailable then
  // refuses to send the record. A name longer than 63 characters is cut to fit.
  if (app != nullptr) CopyText(config->pstQueueName, sizeof(config->pstQueueName), app, MAX_NAME_SIZE_APP);
  config->bCritical = description.bCritical;
  config->bRebootRequired = description.bRebootRequired;
  // Priority and process id are taken from the running process, not from the description.
  config->u8Priority = static_cast<uint8_t>(getprio(0));
  config->u8RetryCount = description.u8RetryCount;
  config->u8ModuleID = description.u8ModuleID;
  config->s32ProcessID = static_cast<int32_t>(getpid());
  config->bHeartBeatRequired = description.bHeartBeatRequired;

  // A record left from an earlier call was never sent; the new one replaces it.
  ReleaseRecord();
  // Stored before the subscription below, so the readiness handler finds the record whenever it
  // runs.
  p_tModuleConfig = config;

  // A failed heartbeat subscription does not fail this registration: RegisterWithHeartBeat logs it
  // and its result is dropped here.
  if (description.bHeartBeatRequired == 1) {
    config->fnCbHeartBeatStatus = description.fnCbHeartBeatStatus;
    (void)RegisterWithHeartBeat(hApp, description.fnCbHeartBeatStatus);
    KORU_LOG(ZONE_INFO, "HB Registration Called");
  } else {
    KORU_LOG(ZONE_INFO, "No Need to register with HB service");
  }

  KORU_LOG(ZONE_INFO, "tModuleConfig.pstModuleName     [%s]", config->pstModuleName);
  KORU_LOG(ZONE_INFO, "tModuleConfig.pstModulePath     [%s]", config->pstModulePath);
  KORU_LOG(ZONE_INFO, "tModuleConfig.pstModuleParams   [%s]", config->pstModuleParams);
  KORU_LOG(ZONE_INFO, "tModuleConfig.pstQueueName      [%s]", config->pstQueueName);
  KORU_LOG(ZONE_INFO, "tModuleConfig.bCritical         [%d]", config->bCritical);
  KORU_LOG(ZONE_INFO, "tModuleConfig.bRebootRequired   [%d]", config->bRebootRequired);
  KORU_LOG(ZONE_INFO, "tModuleConfig.u8Priority        [%u]", config->u8Priority);
  KORU_LOG(ZONE_INFO, "tModuleConfig.u8RetryCount      [%u]", config->u8RetryCount);
  KORU_LOG(ZONE_INFO, "tModuleConfig.u8ModuleID        [%u]", config->u8ModuleID);
  KORU_LOG(ZONE_INFO, "tModuleConfig.s32ProcessID      [%d]", config->s32ProcessID);
  KORU_LOG(ZONE_INFO, "tModuleConfig.bHeartBeatRequired[%d]", config->bHeartBeatRequired);

  eWexStatus status = eKoruStatusOK;
  if (!AppIs(hApp, kSysMgrName)) {
    status = WexSubscribeNotificationsWithCallback(hApp, _g_SM_notification_callbacks, 1);
    if (status != eWexStatusOK) {
      KORU_LOG(ZONE_ERR, "WexSubscribeNotificationsWithCallback Failed Status:0x%x ", static_cast<unsigned>(status));
      // Without the readiness notification the record would never be sent.
      ReleaseRecord();
    }
  }
  KORU_LOG_EXIT();
  return status;
}

eWexStatus _OnSystemManagerAvailable(HANDLE hApp) {
  if (hApp == nullptr) {
    KORU_LOG(ZONE_ERR, "Invalid Handle: hApp = NULL");
    return eKoruStatusInvldHandle;
  }
  if (p_tModuleConfig == nullptr) {
    KORU_LOG(ZONE_ERR, "global pointer[p_tModuleConfig] is NULL");
    return eKoruStatusFail;
  }
  tModuleConfig* config = p_tModuleConfig;
  KORU_LOG(ZONE_INFO, "[%s] attempting to register with system manager", config->pstQueueName);

  // Starts as a failure, so the branches below only need to log, and just an accepted send turns
  // it into success. The record is released either way, so after a failed send there is no retry
  // until RegisterWithSystemManager builds a new one.
  eWexStatus status = eKoruStatusFail;
  if (config->pstQueueName[0] == '\0') {
    KORU_LOG(ZONE_ERR, "QueueName  Empty");
  } else {
    HANDLE sender = McOpenSender(kSysMgrName);
    if (sender == nullptr) {
      KORU_LOG(ZONE_ERR, "McOpenSender failed");
    } else {
      uint8_t wire[kModuleConfigWireSize];
      tModuleConfig_Encode(*config, wire);
      if (McSend(sender, config->pstQueueName, SM_MODULE_REGISTRATION, sizeof(wire), wire) != eWexStatusOK) {
        KORU_LOG(ZONE_ERR, "McSend failed");
      } else {
        status = eKoruStatusOK;
      }
      // Reached whether or not the send succeeded, so the sender is not leaked.
      McClose(sender);
    }
  }
  // Sent at most once: a later notification finds no record.
  ReleaseRecord();
  return status;
}

// ---------------------------------------------------------------------------
// Heartbeat.

eWexStatus RegisterWithHeartBeat(HANDLE hApp, HeartBeatStatusCallback callback) {
  // Stored ahead of the checks, so the callback is in place even when the subscription is skipped
  // or fails.
  fnCbHeartBeatStatus = callback;
  if (AppIs(hApp, kHeartBeatName)) return eKoruStatusOK;
  eWexStatus status = WexSubscribeNotificationsWithCallback(hApp, _g_HeartBeat_notification_callbacks, 2);
  if (status != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexSubscribeNotificationsWithCallback Failed Status:0x%x ", static_cast<unsigned>(status));
    return status;
  }
  return eKoruStatusOK;
}

eWexStatus _OnHeartBeatAvailable(HANDLE hApp) {
  if (AppIs(hApp, kHeartBeatName)) return eKoruStatusOK;
  // A service handle can still be held here, for example when the unavailable notification came
  // before any session was acknowledged. It is closed first so that the new handle does not
  // overwrite it.
  if (_g_hHeartBeatSeriviceHandle != nullptr) {
    (void)WexCloseService(hApp, _g_hHeartBeatSeriviceHandle);
    _g_hHeartBeatSeriviceHandle = nullptr;
    // The service's sessions went with it.
    _g_hHeartBeatSessionHandle = nullptr;
  }
  _g_hHeartBeatSeriviceHandle = WexOpenService(hApp, kHeartBeatName);
  if (_g_hHeartBeatSeriviceHandle == nullptr) {
    KORU_LOG(ZONE_ERR, "WexOpenService for HEARTBEAT SERVICE Failed HANDLE:0x%x ",
             HandleBits(_g_hHeartBeatSeriviceHandle));
    return eKoruStatusFail;
  }
  // The handlers are attached before the session is requested, so that the acknowledgement finds
  // its handler.
  eWexStatus status = WexAttachCallbacksToDispatcher(hApp, kHeartBeatName, _g_HeartBeat_protocol_callbacks, 3,
                                                     _g_hHeartBeatSeriviceHandle);
  if (status != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexAttachCallbacksToDispatcher Failed Status:0x%x ", static_cast<unsigned>(status));
    return status;
  }
  // Success here only means that the request was accepted. The session handle stays null until
  // _OnHeartBeatClientOpenSessionAck stores it.
  status = WexOpenSession(hApp, _g_hHeartBeatSeriviceHandle);
  if (status != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexOpenSession Failed Status:0x%x ", static_cast<unsigned>(status));
    return status;
  }
  return eKoruStatusOK;
}

eWexStatus _OnHeartBeatClientOpenSessionAck(HANDLE hApp) {
  if (AppIs(hApp, kHeartBeatName)) return eKoruStatusOK;
  // The first session is kept and a further acknowledgement is refused, so a new session can be
  // stored only after the old handle has been cleared.
  if (_g_hHeartBeatSessionHandle != nullptr) {
    KORU_LOG(ZONE_ERR, "Session Handle already exists [%p]", _g_hHeartBeatSessionHandle);
    return eKoruStatusFail;
  }
  HANDLE session = WexGetOpenSessionHandle(hApp);
  if (session == nullptr) {
    KORU_LOG(ZONE_ERR, "WexGetOpenSessionHandle returned : %p", session);
    return eKoruStatusFail;
  }
  _g_hHeartBeatSessionHandle = session;
  return eKoruStatusOK;
}

// Only the session is forgotten. The service handle stays open for the next available or
// unavailable notification to deal with.
eWexStatus _OnHeartBeatClientCloseSessionAck(HANDLE hApp) {
  if (AppIs(hApp, kHeartBeatName)) return eKoruStatusOK;
  KORU_LOG(ZONE_INFO, "HeartBeatSession Closed");
  _g_hHeartBeatSessionHandle = nullptr;
  return eKoruStatusOK;
}

eWexStatus _OnHeartBeatUnavailable(HANDLE hApp) {
  if (AppIs(hApp, kHeartBeatName)) return eKoruStatusOK;
  // Closing the session takes both handles, so it must come before the service is closed. Each
  // handle is cleared even if its close fails, so it is not used again. A session failure is only
  // logged, and the returned status is that of closing the service.
  if (_g_hHeartBeatSessionHandle != nullptr && _g_hHeartBeatSeriviceHandle != nullptr) {
    eWexStatus status = WexCloseSession(_g_hHeartBeatSeriviceHandle, _g_hHeartBeatSessionHandle);
    if (status != eWexStatusOK)
      KORU_LOG(ZONE_ERR, "WexCloseSession Failed Status:0x%x", static_cast<unsigned>(status));
    _g_hHeartBeatSessionHandle = nullptr;
    status = WexCloseService(hApp, _g_hHeartBeatSeriviceHandle);
    if (status != eWexStatusOK)
      KORU_LOG(ZONE_ERR, "WexCloseService FAILED:Status0x%x", static_cast<unsigned>(status));
    _g_hHeartBeatSeriviceHandle = nullptr;
    return status;
  }
  KORU_LOG(ZONE_ERR, "Error INVALID HANDLE [_g_hHeartBeatSessionHandle :0x%x]; [_g_hHeartBeatSeriviceHandle :0x%x] ",
           HandleBits(_g_hHeartBeatSessionHandle), HandleBits(_g_hHeartBeatSeriviceHandle));
  return eKoruStatusOK;
}

eWexStatus _OnHeartBeatRequest(HANDLE hApp) {
  if (fnCbHeartBeatStatus != nullptr) {
    // The callback's verdict decides: 0 goes on to the answer, 2 returns -2, and any other value,
    // such as 1 or even -2, returns 0 with no response sent.
    eWexStatus verdict = fnCbHeartBeatStatus(hApp);
    if (verdict == 2) {
      KORU_LOG(ZONE_ERR, "Heartbeat Response Not sent");
      return eKoruStatusFail;
    }
    if (verdict != 0) return eKoruStatusOK;
  }
  // Only the heartbeat service itself is answered.
  const char* src = WexGetMsgSrc(hApp);
  if (src == nullptr || strcmp(src, kHeartBeatName) != 0) return eKoruStatusOK;

  if (_g_hHeartBeatSessionHandle != nullptr) {
    // The response carries no data, hence size 0 and a null pointer.
    eWexStatus status = WexSendMsg(_g_hHeartBeatSessionHandle, HB_RESPONSE, 0, nullptr);
    if (status != eWexStatusOK) {
      KORU_LOG(ZONE_ERR, "WexSendMsg Failed Status:0x%x ", static_cast<unsigned>(status));
      return status;
    }
    return eKoruStatusOK;
  }
  // Without a session this request gets no response. The handler subscribes again and returns 0
  // whether or not that succeeds.
  KORU_LOG(ZONE_ERR, "Invalid handle[_g_hHeartBeatSessionHandle = :NULL]");
  if (RegisterWithHeartBeat(hApp, nullptr) != eWexStatusOK)
    KORU_LOG(ZONE_ERR, "Could not Re-Register with HeartBeat");
  return eKoruStatusOK;
}

// The handles are dropped without being closed and no subscription is withdrawn, so the
// framework's own state is left untouched.
void KORU_SysMgrResetForTest() {
  ReleaseRecord();
  _g_hHeartBeatSeriviceHandle = nullptr;
  _g_hHeartBeatSessionHandle = nullptr;
  fnCbHeartBeatStatus = nullptr;
}
