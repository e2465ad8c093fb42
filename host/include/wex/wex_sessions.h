// Services and sessions.
//
// A service is another head-unit module reached through its queue
// ("HeartBeat", "WIFI_MID", "VS_CANShadow", ...). A client thread opens the
// service, then asks for a session; the service answers on the client's
// queue, under its own name as the sender, with the acknowledgement
// WEX_PROTOCOL_OPEN_SESSION_ACK (1). Handling that message, the client takes
// the session handle with WexGetOpenSessionHandle and sends its commands on
// the session with WexSendMsg; they reach the service's queue under the
// client's name. Closing a session asks the service to end it; the service
// answers WEX_PROTOCOL_CLOSE_SESSION_ACK (3).
//
// The requests a client sends to the service carry a WexSessionRequest;
// the acknowledgements carry a WexSessionAck. The fake peers of the tests
// answer them by themselves (host/testing/fake_peer.h).
#pragma once

#include <cstdint>

#include "wex/wex_types.h"

// Acknowledgements from a service to its client.
constexpr uint32_t WEX_PROTOCOL_OPEN_SESSION_ACK = 1;
constexpr uint32_t WEX_PROTOCOL_CLOSE_SESSION_ACK = 3;
// Requests from a client to a service (this framework's own ids).
constexpr uint32_t WEX_PROTOCOL_OPEN_SESSION_REQ = 0xFFFF0001u;
constexpr uint32_t WEX_PROTOCOL_CLOSE_SESSION_REQ = 0xFFFF0003u;

// Payload of the two requests (72 bytes).
struct WexSessionRequest {
  char client[MAX_NAME_SIZE_APP];  // the client's queue name, NUL-terminated
  uint32_t sessionId;              // chosen by the client's framework
  uint32_t reserved;
};
static_assert(sizeof(WexSessionRequest) == 72, "session request size");

// Payload of the two acknowledgements (72 bytes).
struct WexSessionAck {
  char service[MAX_NAME_SIZE_APP];  // the service's name, NUL-terminated
  uint32_t sessionId;               // as in the request
  int32_t status;                   // 0: session opened (or closed)
};
static_assert(sizeof(WexSessionAck) == 72, "session ack size");

// Opens the service `serviceName` for the framework thread `hApp`. Null when
// no such service (queue) exists.
HANDLE WexOpenService(HANDLE hApp, const char* serviceName);
// Closes a service handle; its sessions become invalid.
eWexStatus WexCloseService(HANDLE hApp, HANDLE hService);

// Asks the service for a session; the answer arrives later as command 1.
eWexStatus WexOpenSession(HANDLE hApp, HANDLE hService);
// While `hApp` handles an open-session acknowledgement: the session it
// opens. Null when the current message is not a well-formed command 1 from a
// service that this thread opened and asked for that session.
HANDLE WexGetOpenSessionHandle(HANDLE hApp);
// Asks the service to end the session; the handle is invalid from now on.
eWexStatus WexCloseSession(HANDLE hService, HANDLE hSession);

// Sends command `cmd` with `length` bytes of `data` on the session.
eWexStatus WexSendMsg(HANDLE hSession, uint32_t cmd, uint32_t length, const void* data);

// The service's name of a session or service handle (null when invalid).
const char* WexGetSessionName(HANDLE hSessionOrService);
