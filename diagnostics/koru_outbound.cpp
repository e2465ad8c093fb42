// Outbound diagnostic requests, the router of their answers and the
// hand-over of DID answers to the log writer.
#include "diagnostics/koru_outbound.h"

#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "diagnostics/koru_interrogator.h"
#include "koru/koru_byte_order.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "platform/koru_messaging.h"
#include "wex/wex_framework.h"

uint8_t resp_did_value[kOutboundDataSize];
uint32_t OBbuff_length = 0;
// Tells "no answer yet" from "answer without data": a failed answer sets this flag too, with
// OBbuff_length 0.
bool resp_did_ready = false;
int32_t resp_did_appid = 0;
pthread_mutex_t g_mutex_dil_seq = PTHREAD_MUTEX_INITIALIZER;
// The static initialiser gives the default clock. UseMonotonicCondition() makes the variable anew
// before its first use.
pthread_cond_t g_cond_dil_seq = PTHREAD_COND_INITIALIZER;

namespace {
// The DID stands above the low byte: 0xF111DB >> 8 is 0xF111. The requests go out in this order,
// and the router knows their answers by the same values.
constexpr int32_t kDataBlobAppIds[] = {0xF111DB, 0xF113DB, 0xF188DB, 0xD704DB};

void LogDataBytes(const VSOutboundDiagResponsetoApp& a) {
  uint32_t n = KORU_OB_DataLength(a);
  for (uint32_t i = 0; i < n; ++i) KORU_LOG(ZONE_DETAIL, "Buf[%u]=%x", i, a.ADataBuffer[i]);
}

void Forward(uint32_t id, const VSOutboundDiagResponsetoApp& a) {
  // The full fixed-size wire form is sent, however few data bytes the answer has. If the queue
  // refuses it, the answer is only logged and not tried again.
  uint8_t wire[kOutboundResponseWireSize];
  VSOutboundDiagResponsetoApp_Encode(a, wire);
  if (KORU_SendMessageToQueue(KORU_DIL_THREAD, KORU_APP_NAME, id, sizeof(wire), wire) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Success: Sent the message [ID %x] from %s to %s successfully", id, KORU_APP_NAME,
             KORU_DIL_THREAD);
  } else {
    KORU_LOG(ZONE_ERR, "Error: Couldn't send the message [ID %x] from %s to %s", id, KORU_APP_NAME,
             KORU_DIL_THREAD);
  }
}

// Absolute CLOCK_MONOTONIC deadline `ms` from now (the condition variable
// below waits on that clock, so a change of the wall clock cannot end or
// stretch a wait).
timespec DeadlineIn(uint32_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // pthread_cond_timedwait refuses a tv_nsec of 1000000000 or more. For 2500 ms at 700000000 ns
  // the sum is 1200000000, which becomes one more second and 200000000 ns. Both parts are below
  // one second, so a single carry is enough.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// The condition variable on CLOCK_MONOTONIC, made once.
void UseMonotonicCondition() {
  // Both KORU_OB_HandOver and KORU_OB_WaitAnswer call this before they touch the condition
  // variable. Whichever comes first remakes it, and pthread_once holds back the other until that
  // is done. Destroying it later, with a thread waiting on it, would be undefined.
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_destroy(&g_cond_dil_seq);
    pthread_cond_init(&g_cond_dil_seq, &attr);
    pthread_condattr_destroy(&attr);
  });
}
}  // namespace

VSOutboundDiagRequestfromApp KORU_OB_MakeRequest(uint8_t target, uint8_t sid, uint8_t hi, uint8_t lo,
                                                 int32_t appId) {
  VSOutboundDiagRequestfromApp req;
  strncpy(req.RequesterName, KORU_OB_REQUESTER, sizeof(req.RequesterName) - 1);
  req.AppID = appId;
  // Counts the bytes of DataBuffer filled below: sid, hi and lo.
  req.Length = 3;
  req.SourceAddress = KORU_OB_UNIT_ADDRESS;
  req.TargetAddress = target;
  req.DataBuffer[0] = sid;
  req.DataBuffer[1] = hi;
  req.DataBuffer[2] = lo;
  return req;
}

bool KORU_OB_IsDataBlobAppId(int32_t appId) {
  for (int32_t id : kDataBlobAppIds)
    if (id == appId) return true;
  return false;
}

uint32_t KORU_DtcCountOf(uint32_t length) {
  // The bound keeps the reads of KORU_OB_RouteAnswer inside the buffer: 4095 bytes give 1023 DTCs,
  // the last one ending exactly at byte 4095. A trailing part record is ignored, so 11 and 13
  // bytes both give 2.
  if (length > kOutboundDataSize) length = kOutboundDataSize;
  return length < 3 ? 0 : (length - 3) / 4;
}

// The length field comes with the message, so code that indexes or copies the data goes through
// this bound.
uint32_t KORU_OB_DataLength(const VSOutboundDiagResponsetoApp& a) {
  return a.ADataBufferLength < kOutboundDataSize ? a.ADataBufferLength : static_cast<uint32_t>(kOutboundDataSize);
}

KORU_OB_Route KORU_OB_Classify(const VSOutboundDiagResponsetoApp& a) {
  const uint8_t first = a.ADataBuffer[0];
  // 0x62 is the UDS positive answer to the read 0x22, and 0x59 the one to 0x19. The request codes
  // themselves are accepted as well.
  if (first == 0x62 || first == 0x22) {
    // DID D100 is tested before the AppID, so a presence answer is forwarded as such whatever
    // AppID it carries.
    if (a.ADataBuffer[1] == 0xD1 && a.ADataBuffer[2] == 0x00) return eKoruOBForwardPresence;
    if (KORU_OB_IsDataBlobAppId(a.AppID)) return eKoruOBForwardDataBlob;
    return eKoruOBHandOver;
  }
  if (first == 0x59 || first == 0x19) return eKoruOBForwardDTC;
  // The outbound service's Status 2 (no answer from the ECU) to a probe
  // carries no UDS answer; it still ends that probe.
  if (a.Status == 2) return eKoruOBForwardPresence;
  // Everything else goes to the waiting reader, for example a UDS negative answer, first byte
  // 0x7F, with Status 0.
  return eKoruOBHandOver;
}

void KORU_OB_RouteAnswer(const VSOutboundDiagResponsetoApp& a) {
  KORU_LOG(ZONE_INFO, "Message Received");
  KORU_LOG(ZONE_INFO,
           "[AppID =%d\tStatus =%d\tADataBufferLength =%d\tSourceAddress =%X\tTargetAddress =%X\tADataBuffer =%p\t]",
           a.AppID, a.Status, a.ADataBufferLength, a.SourceAddress, a.TargetAddress,
           static_cast<const void*>(a.ADataBuffer));
  switch (KORU_OB_Classify(a)) {
    case eKoruOBForwardPresence:
      KORU_LOG(ZONE_INFO, "Got response for D100");
      KORU_LOG(ZONE_INFO, "AppID [got from Diag] =%d", a.AppID);
      LogDataBytes(a);
      Forward(KORU_OB_FWD_ECU_AVAIL_MESSAGE, a);
      break;
    case eKoruOBForwardDataBlob:
      KORU_LOG(ZONE_INFO, "AppID[received for Data Blob] = %x", a.AppID);
      Forward(KORU_OB_FWD_DBDID_MESSAGE, a);
      break;
    case eKoruOBForwardDTC: {
      KORU_LOG(ZONE_INFO, "Got response for DTC's in ECU");
      uint32_t n = KORU_DtcCountOf(a.ADataBufferLength);
      KORU_LOG(ZONE_INFO, "APPID [%d] has DTC's = %u", a.AppID, n);
      LogDataBytes(a);
      KORU_LOG(ZONE_INFO, "Print all DTC's");
      for (uint32_t i = 0; i < n; ++i) {
        // Three leading bytes, then big-endian records of four bytes: DTC 0 starts at offset 3,
        // DTC 1 at offset 7.
        uint32_t dtc = KORU_GetBe32(a.ADataBuffer + 3 + 4 * i);
        KORU_LOG(ZONE_INFO, "DTC %u Data = %X", i, dtc);
        KORU_LOG(ZONE_INFO, "DTC %u value = %08x", i, dtc);
      }
      Forward(KORU_OB_FWD_DTC_MESSAGE, a);
      break;
    }
    case eKoruOBHandOver:
      KORU_OB_HandOver(a);
      break;
  }
}

eWexStatus KORU_Response_for_Outbound_Data(HANDLE hApp) {
  // Zero-filled, so that decoding a message shorter than the wire form meets defined bytes after
  // its end.
  uint8_t wire[kOutboundResponseWireSize] = {};
  VSOutboundDiagResponsetoApp a;
  uint32_t length = WexGetMsgLength(hApp);
  // The length is tested before the copy, so an oversized message is dropped whole and not cut.
  // The handler returns 0 in either case.
  if (length > sizeof(wire) || WexGetMsgData(hApp, wire, sizeof(wire)) != eWexStatusOK ||
      VSOutboundDiagResponsetoApp_Decode(wire, sizeof(wire), &a) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Message not received");
    return 0;
  }
  KORU_OB_RouteAnswer(a);
  return 0;
}

int SendReqtoOBforDataBlobValues() {
  int sent = 0;
  for (int32_t appId : kDataBlobAppIds) {
    // 0xF111DB gives DID 0xF111, sent as the bytes 0xF1 and 0x11. The AppID comes back with the
    // answer and selects the data-blob route.
    uint16_t did = static_cast<uint16_t>(static_cast<uint32_t>(appId) >> 8);
    VSOutboundDiagRequestfromApp req = KORU_OB_MakeRequest(KORU_OB_UNIT_ADDRESS, 0x22, static_cast<uint8_t>(did >> 8),
                                                           static_cast<uint8_t>(did & 0xFF), appId);
    // A failed send is logged and the loop goes on, so one refusal does not hold back the other
    // DIDs.
    if (sendOutboundDiagRequestfromApptoDiag(req) == eWexStatusOK) {
      KORU_LOG(ZONE_INFO, "(sendOutboundDiagRequestfromApptoDiag Success for AppID [Sent for Data Blob] = %x)", appId);
      ++sent;
    } else {
      KORU_LOG(ZONE_ERR, "(sendOutboundDiagRequestfromApptoDiag Error for AppID [Sent for Data Blob] = %x)", appId);
    }
  }
  return sent > 0 ? eKoruStatusOK : eKoruStatusFail;
}

// ---------------------------------------------------------------------------
void KORU_OB_HandOver(const VSOutboundDiagResponsetoApp& a) {
  // There is a single slot: an answer nobody has taken yet is overwritten by this one.
  UseMonotonicCondition();
  KORU_LOG(ZONE_DETAIL, "Trying to acquire mutex");
  int rc = pthread_mutex_lock(&g_mutex_dil_seq);
  KORU_LOG(ZONE_DETAIL, "Locked mutex with return code=%d", rc);
  if (a.Status == 0) {
    KORU_LOG(ZONE_INFO, "DID info is received");
    LogDataBytes(a);
    OBbuff_length = KORU_OB_DataLength(a);
    // Clears what a longer earlier answer left behind the new data.
    memset(resp_did_value, 0, sizeof(resp_did_value));
    memcpy(resp_did_value, a.ADataBuffer, OBbuff_length);
  } else {
    KORU_LOG(ZONE_INFO, "DID info is not received");
    // A failed answer is handed over too, with length 0, so the reader stops waiting at once
    // instead of running into its time-out.
    memset(resp_did_value, 0, sizeof(resp_did_value));
    OBbuff_length = 0;
  }
  resp_did_appid = a.AppID;
  // Set under the same lock as the data, length and AppID, so a reader that sees the flag sees one
  // complete answer.
  resp_did_ready = true;
  rc = pthread_cond_signal(&g_cond_dil_seq);
  KORU_LOG(ZONE_DETAIL, "Mutex pthread_cond_signal with return code=%d", rc);
  rc = pthread_mutex_unlock(&g_mutex_dil_seq);
  KORU_LOG(ZONE_DETAIL, "Unlocked mutex with return code=%d", rc);
}

// Must run before the request is sent; run afterwards, it could wipe out an answer that has
// already come. The AppID may stay, as it is read only while the ready flag is set.
void KORU_OB_ClearHandOver() {
  pthread_mutex_lock(&g_mutex_dil_seq);
  resp_did_ready = false;
  memset(resp_did_value, 0, sizeof(resp_did_value));
  OBbuff_length = 0;
  pthread_mutex_unlock(&g_mutex_dil_seq);
}

bool KORU_OB_WaitAnswer(int32_t appId, std::vector<uint8_t>& out, uint32_t timeoutMs) {
  UseMonotonicCondition();
  out.clear();
  // Fixed once for the whole call, so dropped answers and early wake-ups do not lengthen the wait.
  timespec deadline = DeadlineIn(timeoutMs);
  int rc = pthread_mutex_lock(&g_mutex_dil_seq);
  KORU_LOG(ZONE_DETAIL, "Locked mutex with return code=%d", rc);
  bool got = false;
  for (;;) {
    // Tested before the first wait: the answer may have come between the send and this call, and
    // its signal is not repeated.
    if (resp_did_ready) {
      if (resp_did_appid == appId) {
        got = true;
        break;
      }
      // An answer to an earlier request that came after its reader gave up.
      KORU_LOG(ZONE_WARN, "Dropped a late DID answer for appId=%d while waiting for appId=%d", resp_did_appid, appId);
      resp_did_ready = false;
    }
    rc = pthread_cond_timedwait(&g_cond_dil_seq, &g_mutex_dil_seq, &deadline);
    KORU_LOG(ZONE_DETAIL, "Mutex Wait with return code=%d", rc);
    // The answer may be stored just as the time runs out, before this thread has the mutex back.
    // The loop then turns once more and takes it. Any other return also leads back to the test
    // above, which covers spurious wake-ups.
    if (rc == ETIMEDOUT && !(resp_did_ready && resp_did_appid == appId)) break;
  }
  if (got) {
    // Taken and copied under the lock, so the next hand-over cannot change the bytes during the
    // copy.
    resp_did_ready = false;
    out.assign(resp_did_value, resp_did_value + OBbuff_length);
  }
  rc = pthread_mutex_unlock(&g_mutex_dil_seq);
  KORU_LOG(ZONE_DETAIL, "Unlocked mutex with return code=%d", rc);
  return got;
}

