#include "platform/koru_diag_client.h"

#include <cinttypes>
#include <cstring>

#include "koru/koru_byte_order.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "wex/wex_framework.h"

namespace {

// Little-endian field access on byte images (fields may be unaligned).

// Sends one message to the diagnostic service on its own sender. `noSender`
// is the result when the queue cannot be opened.
eWexStatus SendToDiagService(uint32_t cmd, uint32_t length, const void* data, eWexStatus noSender) {
  HANDLE h = McOpenSender(KORU_DIAG_SERVICE_NAME);
  if (h == nullptr) {
    KORU_LOG(ZONE_ERR, "McOpenSender for %s failed (message 0x%x)", KORU_DIAG_SERVICE_NAME, cmd);
    return noSender;
  }
  eWexStatus st = McSend(h, KORU_DIAG_SERVICE_NAME, cmd, length, data);
  if (st != eWexStatusOK)
    KORU_LOG(ZONE_ERR, "McSend of message 0x%x to %s failed: %d", cmd, KORU_DIAG_SERVICE_NAME, st);
  McClose(h);
  return st;
}

// Builds the answer record on the stack and sends it as message `cmd`.
eWexStatus SendAnswer(uint32_t cmd, int32_t statusCode, uint8_t transactionId, const void* data,
                      int32_t length, uint32_t id) {
  // The length checks keep every real answer far below the buffer, but the
  // senders may be called on their own: never copy past the record.
  if (length < 0 || (length > 0 && data == nullptr)) {
    KORU_LOG(ZONE_ERR, "Diag answer %u refused: length %d, data %p", id, length, data);
    return eKoruStatusFail;
  }
  size_t n = static_cast<size_t>(length);
  if (n > kDiagMsgBufferSize) {
    KORU_LOG(ZONE_WARN, "Diag answer %u: length %d cut to %zu bytes", id, length, kDiagMsgBufferSize);
    n = kDiagMsgBufferSize;
  }
  uint8_t wire[kDiagServiceMessageSize] = {};
  KORU_PutLe32(wire + kDiagMsgOffId, id);
  KORU_PutLe32(wire + kDiagMsgOffStatus, static_cast<uint32_t>(statusCode));
  wire[kDiagMsgOffTransaction] = transactionId;
  KORU_PutLe16(wire + kDiagMsgOffLength, static_cast<uint16_t>(n));
  if (n > 0) memcpy(wire + kDiagMsgOffBuffer, data, n);
  return SendToDiagService(cmd, sizeof(wire), wire, eKoruStatusFail);
}

// Length lookup in one table: the first row is matched directly, the rest
// are scanned up to the end marker, which never matches.
eWexStatus CheckIn(const DiagSvcLengthRow* rows, uint32_t marker, const void* data, int32_t length,
                   uint32_t id) {
  if (data == nullptr && length != 0) return eKoruStatusFail;
  auto rowId = [](const DiagSvcLengthRow& r) {
    return static_cast<uint32_t>(r.idLow) | (static_cast<uint32_t>(r.idHigh) << 16);
  };
  const DiagSvcLengthRow* found = nullptr;
  if (id == rowId(rows[0]) && id != marker) {
    found = &rows[0];
  } else {
    for (const DiagSvcLengthRow* r = rows + 1; rowId(*r) != marker; ++r) {
      if (rowId(*r) == id) {
        found = r;
        break;
      }
    }
  }
  if (found == nullptr) return eKoruStatusFail;
  return length == static_cast<int32_t>(found->length) ? eKoruStatusOK : eKoruStatusFail;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

void DiagServiceMessage_Encode(const DiagServiceMessage& msg, uint8_t out[kDiagServiceMessageSize]) {
  memset(out, 0, kDiagServiceMessageSize);
  KORU_PutLe32(out + kDiagMsgOffId, msg.id);
  KORU_PutLe32(out + kDiagMsgOffStatus, static_cast<uint32_t>(msg.statusCode));
  out[kDiagMsgOffTransaction] = msg.transactionId;
  KORU_PutLe16(out + kDiagMsgOffLength, msg.messageLength);
  memcpy(out + kDiagMsgOffBuffer, msg.messageBuffer, kDiagMsgBufferSize);
}

eWexStatus DiagServiceMessage_Decode(const void* data, size_t length, DiagServiceMessage* msg) {
  if (data == nullptr || msg == nullptr || length > kDiagServiceMessageSize) return eKoruStatusFail;
  uint8_t img[kDiagServiceMessageSize] = {};
  memcpy(img, data, length);
  *msg = DiagServiceMessage{};
  msg->id = KORU_GetLe32(img + kDiagMsgOffId);
  msg->statusCode = static_cast<int32_t>(KORU_GetLe32(img + kDiagMsgOffStatus));
  msg->transactionId = img[kDiagMsgOffTransaction];
  msg->messageLength = KORU_GetLe16(img + kDiagMsgOffLength);
  memcpy(msg->messageBuffer, img + kDiagMsgOffBuffer, kDiagMsgBufferSize);
  return eKoruStatusOK;
}

eWexStatus DiagSvc_ReadRequest(HANDLE hApp, DiagServiceMessage* msg) {
  if (msg == nullptr) return eKoruStatusFail;
  uint8_t img[kDiagServiceMessageSize] = {};
  uint32_t len = WexGetMsgLength(hApp);
  if (len > kDiagServiceMessageSize || WexGetMsgData(hApp, img, sizeof(img)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Diag request of %u bytes not read", len);
    return eKoruStatusFail;
  }
  return DiagServiceMessage_Decode(img, len, msg);
}

void VSOutboundDiagRequestfromApp_Encode(const VSOutboundDiagRequestfromApp& req,
                                          uint8_t out[kOutboundRequestWireSize]) {
  memset(out, 0, kOutboundRequestWireSize);
  KORU_PutLe16(out + 0, req.Length);
  out[2] = req.SourceAddress;
  out[3] = req.TargetAddress;
  memcpy(out + 4, req.Reserved, sizeof(req.Reserved));
  memcpy(out + kOutboundReqOffData, req.DataBuffer, kOutboundDataSize);
  memcpy(out + kOutboundReqOffRequester, req.RequesterName, kOutboundRequesterSize);
  KORU_PutLe32(out + kOutboundReqOffAppId, static_cast<uint32_t>(req.AppID));
}

void VSOutboundDiagResponsetoApp_Encode(const VSOutboundDiagResponsetoApp& resp,
                                         uint8_t out[kOutboundResponseWireSize]) {
  memset(out, 0, kOutboundResponseWireSize);
  KORU_PutLe32(out + 0, static_cast<uint32_t>(resp.Status));
  KORU_PutLe32(out + 4, static_cast<uint32_t>(resp.AppID));
  KORU_PutLe16(out + 8, resp.ADataBufferLength);
  out[10] = resp.SourceAddress;
  out[11] = resp.TargetAddress;
  memcpy(out + 12, resp.Reserved, sizeof(resp.Reserved));
  memcpy(out + kOutboundRespOffData, resp.ADataBuffer, kOutboundDataSize);
}

eWexStatus VSOutboundDiagResponsetoApp_Decode(const void* data, size_t length,
                                               VSOutboundDiagResponsetoApp* resp) {
  if (data == nullptr || resp == nullptr || length > kOutboundResponseWireSize) return eKoruStatusFail;
  uint8_t img[kOutboundResponseWireSize] = {};
  memcpy(img, data, length);
  *resp = VSOutboundDiagResponsetoApp{};
  resp->Status = static_cast<int32_t>(KORU_GetLe32(img + 0));
  resp->AppID = static_cast<int32_t>(KORU_GetLe32(img + 4));
  resp->ADataBufferLength = KORU_GetLe16(img + 8);
  resp->SourceAddress = img[10];
  resp->TargetAddress = img[11];
  memcpy(resp->Reserved, img + 12, sizeof(resp->Reserved));
  memcpy(resp->ADataBuffer, img + kOutboundRespOffData, kOutboundDataSize);
  return eKoruStatusOK;
}

// ---------------------------------------------------------------------------
// Length tables.

#define KORU_DIAG_TABLE_ROW(id, length, ops) \
  {static_cast<uint16_t>((id) & 0xFFFFu), static_cast<uint16_t>((id) >> 16), static_cast<uint16_t>(length)},

const DiagSvcLengthRow kDiagSvcDirectLengths[] = {
    KORU_DIAG_DIRECT_ROWS(KORU_DIAG_TABLE_ROW){static_cast<uint16_t>(kDiagDirectEndMarker), 0, 0}};
const size_t kDiagSvcDirectLengthsCount = sizeof(kDiagSvcDirectLengths) / sizeof(kDiagSvcDirectLengths[0]);

const DiagSvcLengthRow kDiagSvcDidLengths[] = {
    KORU_DIAG_DID_ROWS(KORU_DIAG_TABLE_ROW){static_cast<uint16_t>(kDiagDidEndMarker), 0, 0}};
const size_t kDiagSvcDidLengthsCount = sizeof(kDiagSvcDidLengths) / sizeof(kDiagSvcDidLengths[0]);

#undef KORU_DIAG_TABLE_ROW

eWexStatus DiagSvc_CheckLength(const void* data, int32_t length, uint32_t id) {
  return CheckIn(kDiagSvcDirectLengths, kDiagDirectEndMarker, data, length, id);
}

eWexStatus DiagSvc_CheckDidLength(const void* data, int32_t length, uint32_t id) {
  return CheckIn(kDiagSvcDidLengths, kDiagDidEndMarker, data, length, id);
}

// ---------------------------------------------------------------------------
// Senders.

eWexStatus DiagSvc_SendResponse(int32_t statusCode, uint8_t transactionId, const void* data,
                                int32_t length, uint32_t id) {
  return SendAnswer(id, statusCode, transactionId, data, length, id);
}

eWexStatus DiagSvc_SendDidResponse(int32_t statusCode, uint8_t transactionId, const void* data,
                                   int32_t length, uint32_t id) {
  return SendAnswer(DIAG_DID_RESPONSE, statusCode, transactionId, data, length, id);
}

// ---------------------------------------------------------------------------
// The generated answer operations: the direct family checks the direct
// table and sends under the id, the DID family checks the DID table and
// sends as 0xF007.

#define KORU_DIAG_DEFINE_BODY(name, id, check, send)                                                 \
  eWexStatus name(int32_t statusCode, uint8_t transactionId, const void* data, int32_t length) {    \
    if (check(data, length, id) != eKoruStatusOK) return kDiagSvcLengthMismatch;                    \
    return send(statusCode, transactionId, data, length, id);                                        \
  }

#define KORU_DIAG_DIRECT_ROW(id)
#define KORU_DIAG_DIRECT_OP(id) \
  KORU_DIAG_DEFINE_BODY(DiagSvc_Respond##id, id, DiagSvc_CheckLength, DiagSvc_SendResponse)
#define KORU_DIAG_DIRECT_OP2(id) \
  KORU_DIAG_DIRECT_OP(id)        \
  KORU_DIAG_DEFINE_BODY(DiagSvc_Respond##id##_2, id, DiagSvc_CheckLength, DiagSvc_SendResponse)
#define KORU_DIAG_DEFINE_DIRECT(id, length, ops) KORU_DIAG_DIRECT_##ops(id)

#define KORU_DIAG_DID_ROW(id)
#define KORU_DIAG_DID_OP(id) \
  KORU_DIAG_DEFINE_BODY(DiagSvc_Respond##id, id, DiagSvc_CheckDidLength, DiagSvc_SendDidResponse)
#define KORU_DIAG_DEFINE_DID(id, length, ops) KORU_DIAG_DID_##ops(id)

KORU_DIAG_DIRECT_ROWS(KORU_DIAG_DEFINE_DIRECT)
KORU_DIAG_DID_ROWS(KORU_DIAG_DEFINE_DID)

// The list of operations, generated from the same rows.
#define KORU_DIAG_LIST_ROW(id, did)
#define KORU_DIAG_LIST_OP(id, did) {"DiagSvc_Respond" #id, id, did, DiagSvc_Respond##id},
#define KORU_DIAG_LIST_OP2(id, did) \
  KORU_DIAG_LIST_OP(id, did) {"DiagSvc_Respond" #id "_2", id, did, DiagSvc_Respond##id##_2},
#define KORU_DIAG_LIST_DIRECT(id, length, ops) KORU_DIAG_LIST_##ops(id, false)
#define KORU_DIAG_LIST_DID(id, length, ops) KORU_DIAG_LIST_##ops(id, true)

const DiagSvcOperation kDiagSvcOperations[] = {
    KORU_DIAG_DIRECT_ROWS(KORU_DIAG_LIST_DIRECT) KORU_DIAG_DID_ROWS(KORU_DIAG_LIST_DID)};
const size_t kDiagSvcOperationsCount = sizeof(kDiagSvcOperations) / sizeof(kDiagSvcOperations[0]);

// ---------------------------------------------------------------------------
// Other senders.

eWexStatus DiagSvc_SetDidDtcBit(uint32_t bit, uint32_t value) {
  uint8_t rec[8];
  KORU_PutLe32(rec, bit);
  KORU_PutLe32(rec + 4, value);
  return SendToDiagService(DIAG_SET_DID_DTC_BIT, sizeof(rec), rec, kDiagSvcNoSender);
}

eWexStatus DiagSvc_PostDidId(uint32_t id) {
  if (id < 151 || id > 200) {
    KORU_LOG(ZONE_ERR, "DID id %u out of range", id);
    return kDiagSvcIdOutOfRange;
  }
  uint8_t rec[4];
  KORU_PutLe32(rec, id);
  return SendToDiagService(DIAG_POST_DID_ID, sizeof(rec), rec, kDiagSvcNoSender);
}

eWexStatus sendOutboundDiagRequestfromApptoDiag(VSOutboundDiagRequestfromApp request) {
  uint8_t wire[kOutboundRequestWireSize];
  VSOutboundDiagRequestfromApp_Encode(request, wire);
  return SendToDiagService(OUTBOUND_DIAG_REQ, sizeof(wire), wire, kDiagSvcNoSender);
}
