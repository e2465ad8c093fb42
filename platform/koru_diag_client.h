// Client side of the diagnostic-service protocol ("VS_DiagService"):
// answers to the unit's own diagnostic commands and DIDs, DTC bits, the DID
// id poster and requests that read other ECUs.
//
// Every message goes to the queue "VS_DiagService" under the sender name
// "VS_DiagService", on a sender opened and closed for that one message. The
// operations keep no state: any thread may call them.
//
// The wire records are packed and little-endian; the structs below are the
// in-memory form and are turned into (or read from) their wire images
// explicitly, never by copying the struct.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wex/wex_types.h"

// ---------------------------------------------------------------------------
// Message ids (all to "VS_DiagService").
constexpr uint32_t DIAG_POST_DID_ID = 0xF005;      // u32 id
constexpr uint32_t DIAG_DID_RESPONSE = 0xF007;     // DiagServiceMessage, ids 151-197
constexpr uint32_t DIAG_SET_DID_DTC_BIT = 0xF008;  // {u32 bit, u32 value}
constexpr uint32_t OUTBOUND_DIAG_REQ = 0xF009;     // VSOutboundDiagRequestfromApp wire image
// The answers of the outbound reads, from "VS_OutBoundDiagService".
constexpr uint32_t OUTBOUND_DIAG_RESP = 0xF00A;    // VSOutboundDiagResponsetoApp

// Results of the DTC-bit, id and outbound senders (the answer senders give
// -2 instead when no sender opens).
constexpr eWexStatus kDiagSvcNoSender = 2;
constexpr eWexStatus kDiagSvcIdOutOfRange = 9;
// Result of an answer operation whose length does not match its table row.
constexpr eWexStatus kDiagSvcLengthMismatch = 1;

// ---------------------------------------------------------------------------
// DiagServiceMessage: request and answer record of the diagnostic service,
// 4073 bytes on the wire:
//   0 u32 id | 4 i32 statusCode | 8 u8 transactionId | 9 u16 messageLength
//   | 11 u8 messageBuffer[4062] (zero after messageLength)
constexpr size_t kDiagMsgBufferSize = 4062;
constexpr size_t kDiagServiceMessageSize = 4073;
constexpr size_t kDiagMsgOffId = 0;
constexpr size_t kDiagMsgOffStatus = 4;
constexpr size_t kDiagMsgOffTransaction = 8;
constexpr size_t kDiagMsgOffLength = 9;
constexpr size_t kDiagMsgOffBuffer = 11;
static_assert(kDiagMsgOffBuffer + kDiagMsgBufferSize == kDiagServiceMessageSize, "DiagServiceMessage size");

struct DiagServiceMessage {
  uint32_t id = 0;
  int32_t statusCode = 0;
  uint8_t transactionId = 0;
  uint16_t messageLength = 0;
  uint8_t messageBuffer[kDiagMsgBufferSize] = {};
};

// Writes the 4073-byte wire image of `msg` into `out`.
void DiagServiceMessage_Encode(const DiagServiceMessage& msg, uint8_t out[kDiagServiceMessageSize]);
// Reads a wire image of `length` bytes. A shorter image fills the fields it
// covers (the rest stays zero); -2 when `data` is missing or `length` exceeds
// 4073 (nothing is read), else 0. A messageLength beyond the buffer is kept
// as received: readers bound it themselves.
[[nodiscard]] eWexStatus DiagServiceMessage_Decode(const void* data, size_t length, DiagServiceMessage* msg);
// Reads the diagnostic request that framework thread `hApp` is handling.
// -2 when there is no record or the message is longer than 4073 bytes.
[[nodiscard]] eWexStatus DiagSvc_ReadRequest(HANDLE hApp, DiagServiceMessage* msg);

// ---------------------------------------------------------------------------
// VSOutboundDiagRequestfromApp: a read of another ECU (or of the unit's own
// diagnostic node), sent as message 0xF009. In memory the 4103-byte head is
// followed by one alignment byte and the requester block; on the wire
// (4207 bytes) the requester block follows the head directly:
//   0 u16 length | 2 u8 source | 3 u8 target | 4 u8 reserved[4]
//   | 8 u8 data[4095] | 4103 char requester[100] | 4203 i32 AppID
constexpr size_t kOutboundDataSize = 4095;
constexpr size_t kOutboundRequesterSize = 100;
constexpr size_t kOutboundRequestWireSize = 4207;
constexpr size_t kOutboundReqOffData = 8;
constexpr size_t kOutboundReqOffRequester = 4103;
constexpr size_t kOutboundReqOffAppId = 4203;
static_assert(kOutboundReqOffAppId + 4 == kOutboundRequestWireSize, "outbound request size");

struct VSOutboundDiagRequestfromApp {
  uint16_t Length = 0;        // number of UDS bytes in DataBuffer
  uint8_t SourceAddress = 0;
  uint8_t TargetAddress = 0;
  uint8_t Reserved[4] = {};
  uint8_t DataBuffer[kOutboundDataSize] = {};
  char RequesterName[kOutboundRequesterSize] = {};  // NUL-terminated
  int32_t AppID = 0;          // echoed by the answer
};
static_assert(sizeof(VSOutboundDiagRequestfromApp) == 4208, "in-memory request keeps its alignment byte");

void VSOutboundDiagRequestfromApp_Encode(const VSOutboundDiagRequestfromApp& req,
                                          uint8_t out[kOutboundRequestWireSize]);

// VSOutboundDiagResponsetoApp: the answer to a read, message 0xF00A from
// "VS_OutBoundDiagService", 4111 bytes on the wire:
//   0 i32 Status | 4 i32 AppID | 8 u16 ADataBufferLength | 10 u8 SourceAddress
//   | 11 u8 TargetAddress | 12 u8 reserved[4] | 16 u8 ADataBuffer[4095]
constexpr size_t kOutboundResponseWireSize = 4111;
constexpr size_t kOutboundRespOffData = 16;
static_assert(kOutboundRespOffData + kOutboundDataSize == kOutboundResponseWireSize, "outbound answer size");

struct VSOutboundDiagResponsetoApp {
  int32_t Status = 0;  // 0: the read succeeded
  int32_t AppID = 0;
  uint16_t ADataBufferLength = 0;
  uint8_t SourceAddress = 0;
  uint8_t TargetAddress = 0;
  uint8_t Reserved[4] = {};
  uint8_t ADataBuffer[kOutboundDataSize] = {};
};

void VSOutboundDiagResponsetoApp_Encode(const VSOutboundDiagResponsetoApp& resp,
                                         uint8_t out[kOutboundResponseWireSize]);
// Reads a wire image of `length` bytes (a shorter one fills what it covers);
// -2 when `data` is missing or longer than 4111 bytes, else 0.
[[nodiscard]] eWexStatus VSOutboundDiagResponsetoApp_Decode(const void* data, size_t length,
                                               VSOutboundDiagResponsetoApp* resp);

// ---------------------------------------------------------------------------
// The answer length tables: the generated interface description of the
// diagnostic service, one row per command id with the exact length of its
// answer. Each row is written once below; the tables and the named answer
// operations are both generated from these lists.
//
// X(id, length, ops): `ops` is OP (one operation DiagSvc_Respond<id>), OP2
// (two identical operations, DiagSvc_Respond<id> and DiagSvc_Respond<id>_2)
// or ROW (a row without an operation).
//
// Direct family: answers sent under their own id. 128 is the table's end
// marker and 147 has no row.
#define KORU_DIAG_DIRECT_ROWS(X) \
  X(16, 0, OP)      X(17, 24, OP)     X(18, 24, OP)     X(19, 24, OP)     X(20, 0, OP)      \
  X(21, 0, OP)      X(22, 0, ROW)     X(23, 3, OP)      X(24, 0, OP)      X(25, 0, OP)      \
  X(26, 4, OP)      X(27, 1, OP)      X(28, 0, OP)      X(29, 0, OP)      X(30, 0, OP)      \
  X(31, 8, OP)      X(32, 4, OP)      X(33, 0, OP)      X(34, 1, OP)      X(35, 0, OP)      \
  X(36, 0, OP)      X(37, 0, OP)      X(38, 0, OP)      X(39, 6, OP)      X(40, 2, OP)      \
  X(41, 2, OP)      X(42, 2, OP)      X(43, 2, OP)      X(44, 1, OP)      X(45, 0, OP)      \
  X(46, 1, OP)      X(47, 0, OP)      X(48, 0, OP)      X(49, 0, OP)      X(50, 0, OP)      \
  X(51, 0, OP)      X(52, 0, OP)      X(53, 0, OP)      X(54, 0, OP)      X(55, 3, OP)      \
  X(56, 0, OP)      X(57, 12, OP)     X(58, 0, OP)      X(59, 6, OP)      X(60, 0, OP)      \
  X(61, 0, OP)      X(62, 0, OP)      X(63, 0, OP)      X(64, 0, OP)      X(65, 4, OP)      \
  X(66, 0, OP)      X(67, 4, OP)      X(68, 0, OP)      X(69, 0, OP)      X(70, 0, OP)      \
  X(71, 32, OP)     X(72, 253, OP)    X(73, 0, OP)      X(74, 0, OP)      X(75, 0, OP)      \
  X(76, 0, OP)      X(77, 0, OP)      X(78, 0, OP)      X(79, 0, OP)      X(80, 0, OP)      \
  X(81, 0, OP)      X(82, 0, OP)      X(83, 0, OP)      X(84, 1, OP)      X(85, 0, OP)      \
  X(86, 0, OP)      X(87, 8, OP)      X(88, 0, OP)      X(89, 0, OP)      X(90, 18, OP)     \
  X(91, 0, OP)      X(92, 0, OP)      X(93, 0, OP)      X(94, 0, OP)      X(95, 0, OP)      \
  X(96, 0, OP)      X(97, 0, OP)      X(98, 7, OP)      X(99, 0, OP)      X(100, 0, OP)     \
  X(101, 0, OP)     X(102, 6, OP)     X(103, 0, OP)     X(104, 0, OP)     X(105, 0, OP)     \
  X(106, 0, OP)     X(107, 0, OP)     X(108, 8, OP)     X(109, 0, OP)     X(110, 0, OP)     \
  X(111, 4, OP)     X(112, 0, OP)     X(113, 4, OP)     X(114, 0, OP)     X(115, 0, OP)     \
  X(116, 0, OP)     X(117, 0, OP)     X(118, 0, OP)     X(119, 0, OP)     X(120, 2, OP)     \
  X(121, 0, OP)     X(122, 0, OP2)    X(123, 0, OP)     X(124, 0, OP)     X(125, 0, OP)     \
  X(126, 0, OP)     X(127, 0, OP)     X(129, 0, OP)     X(130, 0, OP)     X(131, 0, OP)     \
  X(132, 0, OP)     X(133, 0, OP)     X(134, 0, OP)     X(135, 0, OP)     X(136, 3, OP)     \
  X(137, 0, ROW)    X(138, 0, OP)     X(139, 0, OP)     X(140, 0, OP)     X(141, 0, OP)     \
  X(142, 0, OP)     X(143, 0, OP)     X(144, 8, OP)     X(145, 8, OP)     X(146, 0, OP)     \
  X(148, 384, OP)   X(149, 384, OP)   X(150, 241, OP)                                       \
  X(6001, 0, OP)    X(6002, 253, OP)  X(6003, 0, OP)    X(6004, 0, OP)    X(6005, 0, OP)    \
  X(6006, 1, OP)    X(6007, 1, OP)    X(6008, 0, OP)    X(6009, 16, OP)   X(6010, 16, OP)   \
  X(6011, 0, OP)    X(6012, 0, OP)    X(6013, 12, OP)   X(6014, 16, OP)

// DID family: answers sent as message 0xF007. Other ids in 151-200 have no
// row; 201 is the table's end marker.
#define KORU_DIAG_DID_ROWS(X) \
  X(151, 1, ROW)    X(152, 1, OP)     X(156, 32, OP)    X(157, 1, OP)     X(163, 1, OP)     \
  X(166, 1, ROW)    X(173, 32, OP)    X(174, 24, OP)    X(175, 1, OP)     X(178, 4, OP)     \
  X(179, 6, OP)     X(180, 6, OP)     X(181, 2, OP)     X(182, 1, OP)     X(183, 1, OP)     \
  X(184, 1, OP)     X(185, 1, OP)     X(186, 1, OP)     X(187, 1, OP)     X(189, 1, OP)     \
  X(190, 16, OP)    X(191, 2, OP)     X(192, 4, OP)     X(194, 4, OP)     X(195, 4, OP)     \
  X(196, 4, OP)     X(197, 1, OP)

constexpr uint32_t kDiagDirectEndMarker = 128;
constexpr uint32_t kDiagDidEndMarker = 201;

// One row of a length table, as the diagnostic service describes it.
struct DiagSvcLengthRow {
  uint16_t idLow;
  uint16_t idHigh;
  uint16_t length;
};
// The two tables, each ending with its marker row.
extern const DiagSvcLengthRow kDiagSvcDirectLengths[];
extern const size_t kDiagSvcDirectLengthsCount;  // rows, the marker included
extern const DiagSvcLengthRow kDiagSvcDidLengths[];
extern const size_t kDiagSvcDidLengthsCount;

// ---------------------------------------------------------------------------
// Length checks: 0 when `length` equals the row of `id`; -2 when `data` is
// missing while `length` is non-zero, when `id` has no row (the markers
// never match), or when the length differs.
[[nodiscard]] eWexStatus DiagSvc_CheckLength(const void* data, int32_t length, uint32_t id);
[[nodiscard]] eWexStatus DiagSvc_CheckDidLength(const void* data, int32_t length, uint32_t id);

// Senders of one answer: a zeroed DiagServiceMessage {id, statusCode,
// transactionId, length, data}, sent under the command id itself
// (SendResponse) or as 0xF007 (SendDidResponse). -2 when no sender opens, or
// when the length is negative or data is missing for a non-zero length
// (nothing sent); otherwise McSend's status. At most 4062 bytes are copied
// and messageLength says how many.
[[nodiscard]] eWexStatus DiagSvc_SendResponse(int32_t statusCode, uint8_t transactionId, const void* data,
                                int32_t length, uint32_t id);
[[nodiscard]] eWexStatus DiagSvc_SendDidResponse(int32_t statusCode, uint8_t transactionId, const void* data,
                                   int32_t length, uint32_t id);

// The answer operations, DiagSvc_Respond<id> (statusCode, transactionId,
// data, length): 1 when the length check fails (nothing sent), otherwise the
// sender's result.
using DiagSvcRespondFn = eWexStatus (*)(int32_t statusCode, uint8_t transactionId, const void* data,
                                        int32_t length);

#define KORU_DIAG_DECLARE_ROW(id)
#define KORU_DIAG_DECLARE_OP(id) \
  eWexStatus DiagSvc_Respond##id(int32_t statusCode, uint8_t transactionId, const void* data, int32_t length);
#define KORU_DIAG_DECLARE_OP2(id) \
  KORU_DIAG_DECLARE_OP(id)        \
  eWexStatus DiagSvc_Respond##id##_2(int32_t statusCode, uint8_t transactionId, const void* data, int32_t length);
#define KORU_DIAG_DECLARE(id, length, ops) KORU_DIAG_DECLARE_##ops(id)
KORU_DIAG_DIRECT_ROWS(KORU_DIAG_DECLARE)
KORU_DIAG_DID_ROWS(KORU_DIAG_DECLARE)
#undef KORU_DIAG_DECLARE

// Every generated answer operation, in table order (for tools and tests).
struct DiagSvcOperation {
  const char* name;  // "DiagSvc_Respond17"
  uint32_t id;
  bool didFamily;    // sent as 0xF007
  DiagSvcRespondFn fn;
};
extern const DiagSvcOperation kDiagSvcOperations[];
extern const size_t kDiagSvcOperationsCount;

// ---------------------------------------------------------------------------
// Sets (value 1) or clears (0) DTC bit `bit`: message 0xF008 {u32 bit,
// u32 value}. 2 when no sender opens, otherwise McSend's status.
[[nodiscard]] eWexStatus DiagSvc_SetDidDtcBit(uint32_t bit, uint32_t value);
// Posts a DID id (151 to 200) as message 0xF005 {u32 id}: 9 outside that
// range (nothing sent), 2 when no sender opens, otherwise McSend's status.
[[nodiscard]] eWexStatus DiagSvc_PostDidId(uint32_t id);
// Sends a read request as the 4207-byte message 0xF009. It does not wait:
// the answer arrives later as 0xF00A. 2 when no sender opens, otherwise
// McSend's status.
[[nodiscard]] eWexStatus sendOutboundDiagRequestfromApptoDiag(VSOutboundDiagRequestfromApp request);
