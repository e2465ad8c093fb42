// One table for the framework's plain handles (queue senders and receivers,
// services, sessions, timers). A handle is a slot number, the slot's
// generation and the kind, packed into the pointer-sized HANDLE; it is never
// dereferenced. Releasing a handle bumps its slot's generation, so a stale
// or forged handle, or one of another kind, finds nothing, however soon the
// slot is used again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "wex/wex_types.h"

namespace wexhost {

enum class HandleKind : uint8_t { Sender = 1, Receiver, Service, Session, Timer };

// Registers `object` and returns its new handle (never null).
HANDLE NewHandle(HandleKind kind, std::shared_ptr<void> object);
// The object of a live handle of `kind`, else null. The object stays alive
// while the caller holds the result, even if the handle is released meanwhile.
std::shared_ptr<void> LookupHandle(HANDLE h, HandleKind kind);
template <typename T>
std::shared_ptr<T> Lookup(HANDLE h, HandleKind kind) {
  return std::static_pointer_cast<T>(LookupHandle(h, kind));
}
// Ends a live handle of `kind`; false when it is not one.
bool ReleaseHandle(HANDLE h, HandleKind kind);
// Live handles of `kind`, oldest slot first.
std::vector<HANDLE> HandlesOf(HandleKind kind);

}  // namespace wexhost
