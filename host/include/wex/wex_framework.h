// Application framework stand-in: dispatcher, messages, child threads,
// deferred messages and named queues.
//
// One process holds every queue. Each framework thread (the application's
// main thread and every child thread) owns one queue named after it and
// handles one message at a time, routed by (sender name, command id) to the
// rows attached to it. A command without a row is not delivered.
#pragma once

#include <cstdint>

#include "wex/wex_types.h"

// ---------------------------------------------------------------------------
// Lifecycle callbacks, defined by the application and called by the
// dispatcher through their exported names.
extern "C" {
eWexStatus WexOnInitialization(HANDLE hApp);
eWexStatus WexOnStart(HANDLE hApp);
eWexStatus WexOnStop(HANDLE hApp);
eWexStatus WexOnDestroy(HANDLE hApp);
eWexStatus WexOnDebugDump(HANDLE hApp);
eWexStatus WexCreateStateMachine(HANDLE hApp);
eWexStatus WexSSFrameworkInterface(HANDLE hApp);
eWexStatus WexOnShutdown(HANDLE hApp);
eWexStatus WexOnSuspend(HANDLE hApp);
eWexStatus WexOnEShutdown(HANDLE hApp);
}

// Runs the application's framework thread: creates the application queue
// `appName`, calls WexOnInitialization and then dispatches messages until
// WexHostStopDispatcher is called (the target's never returns). A non-zero
// result from WexOnInitialization is logged and dispatching goes on.
eWexStatus WexDispatcherWithArguments(const char* appName, int argc, char* argv[],
                                      const void* customOptions);

// Host-only: ends the dispatcher loop of the application (any thread may call).
void WexHostStopDispatcher();
// Host-only: the application handle while the dispatcher runs, else null.
HANDLE WexHostAppHandle();

// ---------------------------------------------------------------------------
// Handles and names.
const char* WexGetAppName(HANDLE hApp);
// The handle of the calling framework thread (null on other threads).
HANDLE WexGetAppHandle();

// ---------------------------------------------------------------------------
// Routing tables of the calling thread `hApp`.
// `hSession` (optional, may be null) is accepted for the target's signature;
// routing is by sender name alone.
eWexStatus WexAttachCallbacksToDispatcher(HANDLE hApp, const char* src,
                                          const _WexProtocolCallbackHandler* rows, uint32_t count,
                                          HANDLE hSession = nullptr);
eWexStatus WexAttachCallbackToDispatcher(HANDLE hApp, const char* src, uint32_t cmd,
                                         CbFuncPtr callback);
eWexStatus WexDetachServiceFromDispatcher(HANDLE hApp, const char* src);
eWexStatus WexDetachCallbackFromDispatcher(HANDLE hApp, const char* src, uint32_t cmd);

// ---------------------------------------------------------------------------
// The message being handled on thread `hApp`.
uint32_t WexGetMsgLength(HANDLE hApp);
const char* WexGetMsgSrc(HANDLE hApp);
uint32_t WexGetMsgProtocol(HANDLE hApp);
// Copies the message data into `dest` of `destSize` bytes. A message longer
// than `destSize` is refused (non-zero) and nothing is written.
eWexStatus WexGetMsgData(HANDLE hApp, void* dest, uint32_t destSize);

// ---------------------------------------------------------------------------
// Deferred messages of thread `hApp`: the current message is parked and
// later handed back to the dispatcher, oldest first.
eWexStatus WexDeferMessage(HANDLE hApp);
eWexStatus WexRetrieveDeferMessage(HANDLE hApp);
eWexStatus WexClearDeferMessages(HANDLE hApp);
bool WexIsDeferQueueEmpty(HANDLE hApp);
uint32_t WexGetDeferQueueCount(HANDLE hApp);

// ---------------------------------------------------------------------------
// Child threads. The queue `name` exists as soon as the thread is created.
HANDLE WexCreateChildThread(HANDLE hApp, const char* name, CbFuncPtr start, CbFuncPtr stop);
// Copies `length` bytes of start data and runs `start` on the new thread
// without waiting for it; the start data is the start function's current
// message. When `start` returns 0 the thread dispatches its queue.
eWexStatus WexStartChildThread(HANDLE hApp, HANDLE hChild, uint32_t length, const void* data);
// Asks the child to end: its dispatcher stops after the current message and
// its stop function runs on it (with `data` as the current message).
eWexStatus WexStopChildThread(HANDLE hApp, HANDLE hChild, uint32_t length, const void* data);
// Waits for the child to end and releases it. A child still in its start
// function, blocked in a device read (qnx_read) or waiting for a message is
// interrupted after half a second; one busy with a message is waited for
// (the wait is logged), so no handler is cut off in the middle.
eWexStatus WexDestroyChildThread(HANDLE hApp, HANDLE hChild);

eWexStatus WexSetThreadSpecificData(HANDLE hThread, void* data);
void* WexGetThreadSpecificData(HANDLE hThread);

// ---------------------------------------------------------------------------
// Named queues.
HANDLE McOpenSender(const char* queueName);  // null when no such queue exists
eWexStatus McSend(HANDLE hSender, const char* source, uint32_t cmd, uint32_t length,
                  const void* data);
eWexStatus McClose(HANDLE hSender);
const char* McGetQueueName(HANDLE hSender);

// Receive side for POSIX threads that are not framework threads: the queue
// is created by the first McOpenReceiver of its name.
HANDLE McOpenReceiver(const char* queueName);
// Blocks for the next message. `msgBuf` of `maxLength` bytes receives the
// whole message (a small header and the data); the sender's name (64 bytes)
// and the command id are returned too. A message that does not fit is
// dropped and refused with eWexStatusMsgTooLong.
eWexStatus McReceive(HANDLE hReceiver, char source[MAX_NAME_SIZE_APP], uint32_t* cmd,
                     uint32_t maxLength, void* msgBuf);
// As McReceive, waiting at most `timeoutMs` milliseconds: eWexStatusTimeout
// when no message came (nothing is written).
eWexStatus McReceiveTimed(HANDLE hReceiver, char source[MAX_NAME_SIZE_APP], uint32_t* cmd,
                          uint32_t maxLength, void* msgBuf, uint32_t timeoutMs);
uint32_t McGetLength(const void* msgBuf);
// Copies the data of a received message; refuses a destination that is too small.
eWexStatus McGetData(const void* msgBuf, void* dest, uint32_t destSize);
// Bytes of McReceive's header in front of the data.
constexpr uint32_t McMsgHeaderSize = 80;
