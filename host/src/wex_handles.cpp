#include "wex_handles.h"

#include <mutex>

namespace wexhost {

namespace {

struct Slot {
  uint32_t generation = 1;
  HandleKind kind{};
  std::shared_ptr<void> object;  // null while the slot is free
};

// Packing: kind in bits 0-3, slot number + 1 in bits 4-31, generation in
// bits 32-63.
static_assert(sizeof(uintptr_t) >= 8, "handles pack a generation beside the slot");
constexpr uint32_t kMaxSlots = (1u << 28) - 1;

// Never destroyed: threads may still use handles while the process exits.
std::mutex& g_mutex = *new std::mutex();
std::vector<Slot>& Slots() {
  static auto* v = new std::vector<Slot>();
  return *v;
}
std::vector<uint32_t>& FreeSlots() {
  static auto* v = new std::vector<uint32_t>();
  return *v;
}

HANDLE Pack(uint32_t index, const Slot& slot) {
  uintptr_t v = (static_cast<uintptr_t>(slot.generation) << 32) |
                (static_cast<uintptr_t>(index + 1) << 4) | static_cast<uintptr_t>(slot.kind);
  return reinterpret_cast<HANDLE>(v);
}

// With g_mutex held: the live slot `h` names, if it is of `kind`.
Slot* Find(HANDLE h, HandleKind kind) {
  auto v = reinterpret_cast<uintptr_t>(h);
  if (static_cast<HandleKind>(v & 0xF) != kind) return nullptr;
  uint32_t number = static_cast<uint32_t>((v >> 4) & kMaxSlots);
  uint32_t generation = static_cast<uint32_t>(v >> 32);
  if (number == 0 || number > Slots().size()) return nullptr;
  Slot& slot = Slots()[number - 1];
  if (!slot.object || slot.generation != generation || slot.kind != kind) return nullptr;
  return &slot;
}

}  // namespace

HANDLE NewHandle(HandleKind kind, std::shared_ptr<void> object) {
  if (!object) object = std::make_shared<char>(0);
  std::lock_guard<std::mutex> lock(g_mutex);
  uint32_t index;
  if (!FreeSlots().empty()) {
    index = FreeSlots().back();
    FreeSlots().pop_back();
  } else {
    if (Slots().size() >= kMaxSlots) return nullptr;
    index = static_cast<uint32_t>(Slots().size());
    Slots().emplace_back();
  }
  Slot& slot = Slots()[index];
  slot.kind = kind;
  slot.object = std::move(object);
  return Pack(index, slot);
}

std::shared_ptr<void> LookupHandle(HANDLE h, HandleKind kind) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot* slot = Find(h, kind);
  return slot ? slot->object : nullptr;
}

bool ReleaseHandle(HANDLE h, HandleKind kind) {
  std::shared_ptr<void> object;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot* slot = Find(h, kind);
  if (!slot) return false;
  object.swap(slot->object);
  // Generation 0 is never handed out, so a wrapped count skips it.
  if (++slot->generation == 0) slot->generation = 1;
  FreeSlots().push_back(static_cast<uint32_t>(slot - Slots().data()));
  return true;
}

std::vector<HANDLE> HandlesOf(HandleKind kind) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<HANDLE> out;
  for (uint32_t i = 0; i < Slots().size(); ++i) {
    const Slot& slot = Slots()[i];
    if (slot.object && slot.kind == kind) out.push_back(Pack(i, slot));
  }
  return out;
}

}  // namespace wexhost
