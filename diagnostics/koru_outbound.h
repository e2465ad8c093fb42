// The outbound diagnostic exchange: reads of the vehicle's ECUs (and of the
// unit's own node 0x7D0) go out as 0xF009; every answer comes back as 0xF00A
// from "VS_OutBoundDiagService" on the framework thread, where the router
// forwards presence, DTC and data-blob answers to "KoruDILReqHandlerThread"
// and hands any other DID answer to the one reader that waits for it (the
// log writer).
//
// The hand-over holds one answer at a time, under g_mutex_dil_seq. It
// carries the answer's AppID, so that a reader takes only the answer to its
// own request: a late answer to an earlier request is dropped, never taken
// as the value of the next DID.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "platform/koru_diag_client.h"
#include "wex/wex_types.h"

// Addresses and requests of this subsystem.
constexpr uint8_t KORU_OB_UNIT_ADDRESS = 0xD0;  // source of every request; target of the data-blob reads
constexpr uint32_t KORU_OB_OWN_NODE = 0x7D0;
#define KORU_OB_REQUESTER "USBUPDT_MID"

// Builds a three-byte request: length 3, source 0xD0, `target`, the UDS bytes
// `sid hi lo`, requester "USBUPDT_MID", `appId`.
VSOutboundDiagRequestfromApp KORU_OB_MakeRequest(uint8_t target, uint8_t sid, uint8_t hi, uint8_t lo,
                                                 int32_t appId);

// Where the router sends one answer.
enum KORU_OB_Route {
  eKoruOBForwardPresence,  // 0x1B3
  eKoruOBForwardDTC,       // 0x1B4
  eKoruOBForwardDataBlob,  // 0x1B5
  eKoruOBHandOver,         // to the waiting reader
};
// The routing rule: by the first data byte and the AppID (the Status counts
// only for an answer whose first byte is none of 0x62, 0x22, 0x59, 0x19).
KORU_OB_Route KORU_OB_Classify(const VSOutboundDiagResponsetoApp& answer);
// True for the four data-blob AppIDs 0xF111DB, 0xF113DB, 0xF188DB, 0xD704DB.
bool KORU_OB_IsDataBlobAppId(int32_t appId);
// DTC count of an answer of `length` bytes: (min(length, 4095) - 3) / 4,
// 0 below 3 bytes.
uint32_t KORU_DtcCountOf(uint32_t length);
// The answer's data length bounded by its 4095-byte buffer.
uint32_t KORU_OB_DataLength(const VSOutboundDiagResponsetoApp& answer);

// The router's work on one decoded answer: KORU_Response_for_Outbound_Data
// (koru_interrogator.h) after reading the message.
void KORU_OB_RouteAnswer(const VSOutboundDiagResponsetoApp& answer);

// Sends the four data-blob DID reads F111, F113, F188, D704 (target 0xD0,
// AppID DID * 256 + 0xDB). 0 when at least one was handed over, else -2.
int SendReqtoOBforDataBlobValues();

// ---------------------------------------------------------------------------
// The hand-over. The framework thread fills it under the mutex and signals;
// the reader clears it before each request and waits for its own AppID.
extern uint8_t resp_did_value[kOutboundDataSize];
extern uint32_t OBbuff_length;
extern bool resp_did_ready;
extern int32_t resp_did_appid;
extern pthread_mutex_t g_mutex_dil_seq;
extern pthread_cond_t g_cond_dil_seq;

// Framework-thread side: stores one answer (Status 0: its data, at most 4095
// bytes; any other Status: length 0 and zeroed data), sets the ready flag and
// signals.
void KORU_OB_HandOver(const VSOutboundDiagResponsetoApp& answer);

// Reader side. Clears the hand-over (before the request is sent).
void KORU_OB_ClearHandOver();
// Waits up to `timeoutMs` for the answer carrying `appId`, dropping any
// other. true with `out` holding the answer's OBbuff_length bytes (empty for
// a failed answer); false on time-out (`out` empty).
bool KORU_OB_WaitAnswer(int32_t appId, std::vector<uint8_t>& out, uint32_t timeoutMs);

// How long the log writer waits for one DID answer.
constexpr uint32_t KORU_OB_DID_TIMEOUT_MS = 3000;
