// The framework's hierarchical state machine (rules in wex/wex_hsm.h).
#include "wex/wex_hsm.h"

#include <boost/make_shared.hpp>
#include <cstring>
#include <exception>

#include "wex/qf_log.h"
#include "wex_internal.h"

namespace {
// Runs a tree of states that reacts to numbered events. The WexConnect overloads build the tree
// and give states their event rows, WexStart enters the root and its default children, and
// WexPostEvent queues events that Drain handles one by one. HandleEvent looks for a row from the
// active leaf upwards and calls its reaction; an external transition comes back into Transition,
// which leaves and enters states. Events from other threads are passed to the owner's message
// queue, so the machine's data needs no lock. States and reactions are held by plain pointers and
// not deleted here, so they must outlive the machine's use of them.
constexpr int kZoneHsm = 5;

// Walks from s up through its parents; a null s gives false.
bool IsAncestorOrSelf(const CWexState* a, const CWexState* s) {
  for (; s; s = s->WexGetParent())
    if (s == a) return true;
  return false;
}
}  // namespace

// ---------------------------------------------------------------------------
CEventData::CEventData(uint32_t eventId) : m_uiEventId(eventId) {
  QfLog(__LINE__, kZoneHsm, "CEventData", "CEventData parameterized constructor");
}

CEventData::~CEventData() { QfLog(__LINE__, kZoneHsm, "~CEventData", "CEventData destructor"); }

// ---------------------------------------------------------------------------
CWexState::CWexState(std::string name) : m_strStateName(std::move(name)) {}
CWexState::~CWexState() = default;

eWexStatus CWexState::WexOnEvent(CEventDataPtr) { return eWexStatusOK; }
bool CWexState::WexHasSubStates() { return false; }
bool CWexState::WexHasOrthogoanlRegions() { return false; }
eWexStatus CWexState::WexPrintStates() {
  QfLog(__LINE__, kZoneHsm, __func__, "state %s", m_strStateName.c_str());
  return eWexStatusOK;
}
eWexStatus CWexState::WexOnHSMStart(CEventDataPtr) { return eWexStatusOK; }
eWexStatus CWexState::WexOnHSMStop(CEventDataPtr) { return eWexStatusOK; }

// Looks at this state's own rows only; the search through parents is done in HandleEvent.
CWexReaction* CWexState::WexIsReactionAvailable(uint32_t eventId) {
  auto it = m_rows.find(eventId);
  return it == m_rows.end() ? nullptr : it->second.reaction;
}

CWexState* CWexState::WexGetActiveState() { return this; }

eWexStatus CWexState::WexSetHSM(CWexHSM* hsm) {
  m_pHSM = hsm;
  return eWexStatusOK;
}

HANDLE CWexState::WexGetAppHandle() { return m_pHSM ? m_pHSM->WexGetAppHandle() : nullptr; }

eWexStatus CWexState::WexPrintXML(std::ostringstream& out) {
  out << "<state name=\"" << m_strStateName << "\">";
  for (const auto& row : m_rows) out << "<event id=\"" << row.first << "\" name=\"" << row.second.eventName << "\"/>";
  out << "</state>";
  return eWexStatusOK;
}

eWexStatus CWexState::UpdateHistory() { return eWexStatusOK; }
eWexStatus CWexState::WexOnEntry(CEventDataPtr) { return eWexStatusOK; }
eWexStatus CWexState::WexOnExit(CEventDataPtr) { return eWexStatusOK; }

eWexStatus CWexState::WexPostEvent(CEventDataPtr eventData) {
  if (!m_pHSM) return eWexStatusNotRunning;
  return m_pHSM->WexPostEvent(std::move(eventData));
}

eWexStatus CWexState::WexPostEvent(uint32_t eventId) {
  if (!m_pHSM) return eWexStatusNotRunning;
  return m_pHSM->WexPostEvent(eventId);
}

CWexCompositeState::CWexCompositeState(std::string name) : CWexState(std::move(name)) {}
CWexCompositeState::~CWexCompositeState() = default;
bool CWexCompositeState::WexHasSubStates() { return !m_subStates.empty(); }

// Follows the active children down to the innermost one; a composite with no active child answers
// with itself.
CWexState* CWexCompositeState::WexGetActiveState() {
  return m_pActiveState ? m_pActiveState->WexGetActiveState() : this;
}

eWexStatus CWexCompositeState::WexPrintStates() {
  CWexState::WexPrintStates();
  for (CWexState* s : m_subStates) s->WexPrintStates();
  return eWexStatusOK;
}

eWexStatus CWexCompositeState::WexPrintXML(std::ostringstream& out) {
  out << "<state name=\"" << m_strStateName << "\">";
  for (CWexState* s : m_subStates) s->WexPrintXML(out);
  out << "</state>";
  return eWexStatusOK;
}

CWexLeafState::CWexLeafState(std::string name) : CWexState(std::move(name)) {}
CWexLeafState::~CWexLeafState() = default;

CWexReaction::~CWexReaction() = default;
CWexInternalTransition::~CWexInternalTransition() = default;

CWexExternalTransition::CWexExternalTransition(CWexState* target) : m_pTarget(target) {}
CWexExternalTransition::~CWexExternalTransition() = default;

CWexState* CWexExternalTransition::WexReaction(CWexState* activeState, CEventDataPtr eventData) {
  CWexHSM* hsm = m_pTarget ? m_pTarget->WexGetHSM() : nullptr;
  if (!hsm || !activeState) return nullptr;
  // The row may sit on a parent of the active leaf, and Transition needs that state to know how
  // much to leave. Outside event handling no row state is set, and the active state stands in.
  CWexState* rowState = hsm->m_pRowState ? hsm->m_pRowState : activeState;
  return hsm->Transition(rowState, m_pTarget, eventData);
}

// ---------------------------------------------------------------------------
CWexHSM::CWexHSM(HANDLE hApp) : m_hApp(hApp) {}
CWexHSM::~CWexHSM() = default;

// Puts child under parent. A state has one parent for good: joining it to another gives
// eWexStatusExists, while repeating the same connection is harmless and can still make the child
// the default.
eWexStatus CWexHSM::WexConnect(CWexState* parent, CWexState* child, uint32_t defaultFlag) {
  auto* composite = dynamic_cast<CWexCompositeState*>(parent);
  if (!composite || !child || child == parent) return eWexStatusInvldParam;
  if (child->m_pParentState && child->m_pParentState != parent) return eWexStatusExists;
  // Refuses a child that is already above the parent; the loop it would close would make every
  // walk up the parents endless.
  if (IsAncestorOrSelf(child, parent)) return eWexStatusInvldParam;
  bool present = false;
  for (CWexState* s : composite->m_subStates) present = present || s == child;
  if (!present) composite->m_subStates.push_back(child);
  child->m_pParentState = parent;
  // Only the value 1 marks a default, and a later default child replaces an earlier one.
  if (defaultFlag == 1) composite->m_pDefaultState = child;
  parent->WexSetHSM(this);
  child->WexSetHSM(this);
  return eWexStatusOK;
}

eWexStatus CWexHSM::WexConnect(CWexState* state, uint32_t eventId, CWexReaction* reaction, std::string eventName,
                               uint32_t /*lastArg*/) {
  if (!state || !reaction) return eWexStatusInvldParam;
  // One reaction per event in a state; connecting the same event again replaces the row.
  state->m_rows[eventId] = CWexState::Row{reaction, std::move(eventName)};
  state->WexSetHSM(this);
  if (auto* ext = dynamic_cast<CWexExternalTransition*>(reaction)) {
    // CWexExternalTransition::WexReaction finds the machine through its target, so the target must
    // know it even before it is joined to the tree.
    if (ext->WexGetTarget()) ext->WexGetTarget()->WexSetHSM(this);
  }
  return eWexStatusOK;
}

// Names the top of the tree, which may not have a parent itself. Subtrees put together earlier are
// walked with a list, so their depth does not matter.
eWexStatus CWexHSM::WexConnect(CWexState* root) {
  if (!root || root->m_pParentState) return eWexStatusInvldParam;
  m_pRootState = root;
  // Every state of the tree belongs to this machine.
  std::vector<CWexState*> todo{root};
  while (!todo.empty()) {
    CWexState* s = todo.back();
    todo.pop_back();
    s->WexSetHSM(this);
    if (auto* c = dynamic_cast<CWexCompositeState*>(s))
      for (CWexState* sub : c->m_subStates) todo.push_back(sub);
  }
  return eWexStatusOK;
}

bool CWexHSM::OnOwnerThread() const {
  wexhost::ThreadCtx* owner = wexhost::ToThread(m_hApp);
  // A machine whose handle names no live thread has no owner, and events are then handled on
  // whatever thread posts them.
  return !owner || wexhost::CurrentThread() == owner;
}

namespace {
// Clears the flag even when a handler throws; left set, it would keep later events queued for
// good. It sets false rather than the former value, so guards must not be nested.
struct ProcessingGuard {
  bool& flag;
  explicit ProcessingGuard(bool& f) : flag(f) { flag = true; }
  ~ProcessingGuard() { flag = false; }
};
}  // namespace

eWexStatus CWexHSM::WexStart(CEventDataPtr eventData) {
  if (!m_pRootState) return eWexStatusNotFound;
  if (m_started) return eWexStatusExists;
  // Set before any entry handler runs, so a WexStart from inside one is refused rather than
  // entering the tree twice.
  m_started = true;
  {
    ProcessingGuard guard(m_processing);
    try {
      m_pActiveLeaf = m_pRootState;
      m_pRootState->WexOnEntry(eventData);
      EnterDown(m_pRootState, eventData);
    } catch (const std::exception& e) {
      // The start still counts as done: the machine stays started, in the last state it had begun
      // to enter.
      QfLog(__LINE__, kZoneHsm, __func__, "exception while starting: %s", e.what());
    }
  }
  // Handles what was posted before the start or by entry handlers. The block above has ended its
  // guard, as Drain sets its own.
  Drain();
  return eWexStatusOK;
}

eWexStatus CWexHSM::WexPostEvent(CEventDataPtr eventData) {
  if (!eventData) return eWexStatusInvldParam;
  if (!OnOwnerThread()) {
    wexhost::ThreadCtx* owner = wexhost::ToThread(m_hApp);
    wexhost::Message msg;
    msg.kind = wexhost::Message::Kind::Action;
    // The event is captured by shared pointer and posted again on the owner thread. OK then means
    // it was queued, not that it was handled.
    msg.action = [this, eventData](HANDLE) { WexPostEvent(eventData); };
    return owner->queue->Push(std::move(msg)) ? eWexStatusOK : eWexStatusNotRunning;
  }
  m_events.push_back(std::move(eventData));
  // An event posted by a handler only joins the queue and is handled once the current one is
  // finished; otherwise it is handled before this returns.
  if (m_started && !m_processing) Drain();
  return eWexStatusOK;
}

eWexStatus CWexHSM::WexPostEvent(uint32_t eventId) { return WexPostEvent(boost::make_shared<CEventData>(eventId)); }

void CWexHSM::Drain() {
  ProcessingGuard guard(m_processing);
  while (!m_events.empty()) {
    // Taken out before it is handled, because a handler may append to the same queue.
    CEventDataPtr ev = std::move(m_events.front());
    m_events.pop_front();
    try {
      HandleEvent(ev);
    } catch (const std::exception& e) {
      QfLog(__LINE__, kZoneHsm, __func__, "exception while handling event %u: %s", ev->GetEventId(), e.what());
    }
    // Cleared after an exception as well, so the next reaction cannot pick up an old row state.
    m_pRowState = nullptr;
  }
}

void CWexHSM::HandleEvent(const CEventDataPtr& eventData) {
  uint32_t id = eventData->GetEventId();
  CWexState* active = m_pActiveLeaf;
  // The innermost state with a row wins and hides rows for the same event further up; one event
  // triggers at most one reaction.
  for (CWexState* s = active; s; s = s->m_pParentState) {
    auto it = s->m_rows.find(id);
    if (it == s->m_rows.end()) continue;
    m_pRowState = s;
    // The reaction gets the active leaf, not the state that owns the row; that one is passed in
    // m_pRowState.
    it->second.reaction->WexReaction(active, eventData);
    return;
  }
  QfLog(__LINE__, kZoneHsm, __func__, "event %u has no row in %s: discarded", id,
        active ? active->m_strStateName.c_str() : "(no state)");
}

CWexState* CWexHSM::Transition(CWexState* rowState, CWexState* target, const CEventDataPtr& eventData) {
  // Say root holds A and B, and A holds a1 and a2. A row on a1 leading to a2 keeps A: a1 is left,
  // a2 entered. A row on a1 leading to A keeps only root, as the target itself never stays: a1 and
  // A are left, A is entered, then its default child.
  if (!target || !rowState) return nullptr;
  // The lowest state above both the row's state and the target stays.
  CWexState* lca = rowState->m_pParentState;
  while (lca && !(lca != target && IsAncestorOrSelf(lca, target))) lca = lca->m_pParentState;
  // Leaves from the leaf upwards, starting at the active leaf rather than the row's state, so
  // substates of the row's state are left too. The active leaf moves up after each exit, so if an
  // exit handler throws, it still names the state being left.
  for (CWexState* s = m_pActiveLeaf; s && s != lca; s = s->m_pParentState) {
    s->WexOnExit(eventData);
    if (auto* p = dynamic_cast<CWexCompositeState*>(s->m_pParentState)) p->m_pActiveState = nullptr;
    m_pActiveLeaf = s->m_pParentState;
  }
  std::vector<CWexState*> path;
  for (CWexState* s = target; s && s != lca; s = s->m_pParentState) path.push_back(s);
  // The path was gathered from the target upwards, so going backwards enters the outer states
  // first.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    CWexState* s = *it;
    // Parent and leaf are updated before WexOnEntry, so an entry handler that asks for the active
    // state finds its own.
    if (auto* p = dynamic_cast<CWexCompositeState*>(s->m_pParentState)) p->m_pActiveState = s;
    m_pActiveLeaf = s;
    s->WexOnEntry(eventData);
  }
  // A composite target goes on to its default children, so the machine comes to rest as deep as
  // the defaults lead.
  EnterDown(target, eventData);
  return m_pActiveLeaf;
}

// Enters the chain of default children below state, which the caller has already entered. It stops
// at a leaf or at a composite without a default, which then is the active leaf itself.
void CWexHSM::EnterDown(CWexState* state, const CEventDataPtr& eventData) {
  auto* c = dynamic_cast<CWexCompositeState*>(state);
  while (c && c->m_pDefaultState) {
    CWexState* child = c->m_pDefaultState;
    c->m_pActiveState = child;
    m_pActiveLeaf = child;
    child->WexOnEntry(eventData);
    c = dynamic_cast<CWexCompositeState*>(child);
  }
}

// Null until WexStart has run.
CWexState* CWexHSM::WexGetActiveState() { return m_pActiveLeaf; }

namespace {
void PrintTree(CWexState* s, int depth) {
  // Two spaces for each level, so a state at depth 2 is indented by four.
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  auto* parent = dynamic_cast<CWexCompositeState*>(s->WexGetParent());
  bool isDefault = parent && parent->WexGetDefaultState() == s;
  QfLog(__LINE__, kZoneHsm, "WexPrintAllStates", "%s%s%s", indent.c_str(), s->WexGetName().c_str(),
        isDefault ? " (default)" : "");
  if (auto* c = dynamic_cast<CWexCompositeState*>(s))
    for (CWexState* sub : c->WexGetSubStates()) PrintTree(sub, depth + 1);
}
}  // namespace

eWexStatus CWexHSM::WexPrintAllStates() {
  if (!m_pRootState) return eWexStatusNotFound;
  PrintTree(m_pRootState, 0);
  return eWexStatusOK;
}

// ---------------------------------------------------------------------------
namespace wexhost {
// Nothing to clear: the link to a machine is kept in each thread's context, not in a global here.
void ResetStateMachines() {}
}  // namespace wexhost

eWexStatus WexSetStateMachine(HANDLE hApp, CWexHSM* hsm) {
  wexhost::ThreadCtx* ctx = wexhost::ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  std::lock_guard<std::mutex> lock(ctx->tablesMutex);
  ctx->stateMachine = hsm;
  if (hsm) {
    // The sink holds the plain pointer, so hsm must live until another machine or null is set
    // here. DispatchOne calls it for commands that have an event row and no callback row.
    ctx->eventSink = [hsm](uint32_t eventId) { hsm->WexPostEvent(eventId); };
  } else {
    ctx->eventSink = nullptr;
  }
  return eWexStatusOK;
}

CWexHSM* WexGetStateMachine(HANDLE hApp) {
  wexhost::ThreadCtx* ctx = wexhost::ToThread(hApp);
  if (!ctx) return nullptr;
  std::lock_guard<std::mutex> lock(ctx->tablesMutex);
  return static_cast<CWexHSM*>(ctx->stateMachine);
}

eWexStatus WexAttachHSMEventsToDispatcher(HANDLE hApp, const char* src, const _WexProtocolEvent* rows,
                                          uint32_t count, HANDLE /*hSession*/) {
  wexhost::ThreadCtx* ctx = wexhost::ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  if (!src || !*src || (!rows && count)) return eWexStatusInvldParam;
  std::lock_guard<std::mutex> lock(ctx->tablesMutex);
  // Turns a command from src into an event id; attaching the same pair again replaces the id. Rows
  // may be attached before a machine is set, but their commands are dropped until then.
  for (uint32_t i = 0; i < count; ++i) ctx->eventRows[{src, rows[i].iCmd}] = rows[i].iEventId;
  return eWexStatusOK;
}
