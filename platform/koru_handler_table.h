// The handler tables a framework thread attaches for its senders, attached
// and detached by one rule for every thread.
//
// Attaching: every table is attached, in order, also after one failed; each
// failure goes to the caller's `logFailure` (the thread's own log line) and
// makes the result -2; 0 when all were attached. Detaching at the stop: the
// table of the thread's own name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wex/wex_framework.h"
#include "wex/wex_hsm.h"
#include "wex/wex_types.h"

// One table: callback rows or event rows (exactly one of the two) for the
// messages of `sender`.
struct KORU_HandlerTable {
  const char* sender;
  const char* name;  // for the log
  const _WexProtocolCallbackHandler* callbacks;
  const _WexProtocolEvent* events;
  uint32_t rows;
};

template <size_t N>
constexpr KORU_HandlerTable KORU_CallbackTable(const char* sender, const char* name,
                                               const _WexProtocolCallbackHandler (&rows)[N]) {
  return KORU_HandlerTable{sender, name, rows, nullptr, static_cast<uint32_t>(N)};
}
template <size_t N>
constexpr KORU_HandlerTable KORU_EventTable(const char* sender, const char* name, const _WexProtocolEvent (&rows)[N]) {
  return KORU_HandlerTable{sender, name, nullptr, rows, static_cast<uint32_t>(N)};
}

using KORU_TableFailureLog = void (*)(const KORU_HandlerTable& table, eWexStatus status);

[[nodiscard]] eWexStatus KORU_AttachHandlerTables(HANDLE hApp, const KORU_HandlerTable* tables, size_t count,
                                                  KORU_TableFailureLog logFailure);
template <size_t N>
[[nodiscard]] eWexStatus KORU_AttachHandlerTables(HANDLE hApp, const KORU_HandlerTable (&tables)[N],
                                                  KORU_TableFailureLog logFailure) {
  return KORU_AttachHandlerTables(hApp, tables, N, logFailure);
}

// Detaches the table the thread `hApp` attached for its own name (its own
// commands), as a thread's stop does: the detach status, or
// eKoruStatusNullObject (22) when the thread has no name.
[[nodiscard]] eWexStatus KORU_DetachOwnTable(HANDLE hApp);
