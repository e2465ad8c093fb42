// Hierarchical state machines of the framework.
//
// A machine (a class derived from CWexHSM) has one root state; composite
// states hold sub-states, one of which is the default child entered with
// its parent; leaf states are where the machine rests. Rows bind an event id
// in a state to a reaction: either an internal transition (the reaction's
// code runs and the state stays active) or an external transition to a
// target state.
//
// Dispatching, on the thread that owns the machine:
//  * One event at a time, run to completion. An event posted while an
//    action, a reaction or WexStart runs is queued and handled, in posting
//    order, after the running event has been handled completely. An event
//    posted from outside any action (a dispatcher callback, an event row of
//    WexAttachHSMEventsToDispatcher) is handled at once, inside the call,
//    together with everything it causes. So a whole chain runs within the
//    message that started it, and the message calls (WexGetMsgLength,
//    WexGetMsgData, ...) return that message throughout.
//  * The row is looked up in the active leaf state, then in its ancestors;
//    an event without a row is discarded.
//  * An external transition runs WexOnExit of the active state and of each
//    ancestor up to (not including) the least common ancestor of the state
//    holding the row and the target, then WexOnEntry from below that
//    ancestor down to the target, then the target's default children; every
//    action receives the event's payload. A transition to the state itself
//    exits and re-enters it.
//  * A reaction that throws is logged and ends the handling of its event;
//    the machine goes on with the next queued event.
//  * An event posted from another thread is handed to the owning thread as
//    a message and handled there.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "wex/wex_event_data.h"
#include "wex/wex_types.h"

class CWexHSM;
class CWexReaction;

class CWexState {
 public:
  explicit CWexState(std::string name);
  virtual ~CWexState();
  CWexState(const CWexState&) = delete;
  CWexState& operator=(const CWexState&) = delete;

  // Virtual operations, in this order.
  virtual eWexStatus WexOnEvent(CEventDataPtr eventData);
  virtual bool WexHasSubStates();
  virtual bool WexHasOrthogoanlRegions();
  virtual eWexStatus WexPrintStates();
  virtual eWexStatus WexOnHSMStart(CEventDataPtr eventData);
  virtual eWexStatus WexOnHSMStop(CEventDataPtr eventData);
  // The reaction bound to `eventId` in this state, or null.
  virtual CWexReaction* WexIsReactionAvailable(uint32_t eventId);
  // The active leaf below this state (the state itself for a leaf).
  virtual CWexState* WexGetActiveState();
  virtual eWexStatus WexSetHSM(CWexHSM* hsm);
  // The application handle of the machine this state belongs to.
  virtual HANDLE WexGetAppHandle();
  virtual eWexStatus WexPrintXML(std::ostringstream& out);
  virtual eWexStatus UpdateHistory();
  // Entry and exit actions; the base versions do nothing and return 0.
  virtual eWexStatus WexOnEntry(CEventDataPtr eventData);
  virtual eWexStatus WexOnExit(CEventDataPtr eventData);

  // Queue an event for the machine this state belongs to; the second form
  // makes a plain CEventData with that id.
  eWexStatus WexPostEvent(CEventDataPtr eventData);
  eWexStatus WexPostEvent(uint32_t eventId);

  const std::string& WexGetName() const { return m_strStateName; }
  CWexState* WexGetParent() const { return m_pParentState; }
  CWexHSM* WexGetHSM() const { return m_pHSM; }

 protected:
  friend class CWexHSM;
  struct Row {
    CWexReaction* reaction;
    std::string eventName;
  };
  std::string m_strStateName;
  CWexState* m_pParentState = nullptr;
  CWexHSM* m_pHSM = nullptr;
  std::map<uint32_t, Row> m_rows;
};

class CWexCompositeState : public CWexState {
 public:
  explicit CWexCompositeState(std::string name);
  ~CWexCompositeState() override;

  bool WexHasSubStates() override;
  CWexState* WexGetActiveState() override;
  eWexStatus WexPrintStates() override;
  eWexStatus WexPrintXML(std::ostringstream& out) override;

  CWexState* WexGetDefaultState() const { return m_pDefaultState; }
  const std::vector<CWexState*>& WexGetSubStates() const { return m_subStates; }

 protected:
  friend class CWexHSM;
  std::vector<CWexState*> m_subStates;
  CWexState* m_pDefaultState = nullptr;
  CWexState* m_pActiveState = nullptr;
};

class CWexLeafState : public CWexState {
 public:
  explicit CWexLeafState(std::string name);
  ~CWexLeafState() override;
};

// A reaction bound to an event in a state.
class CWexReaction {
 public:
  // Runs the reaction in `activeState` with the event's payload. Returns the
  // state that is active afterwards; null means the reaction failed.
  virtual CWexState* WexReaction(CWexState* activeState, CEventDataPtr eventData) = 0;
  virtual ~CWexReaction();
};

// Base of the application's reactions that stay in their state.
class CWexInternalTransition : public CWexReaction {
 public:
  ~CWexInternalTransition() override;
};

// Leaves the active state for `target` (see the dispatching rules above).
class CWexExternalTransition : public CWexReaction {
 public:
  explicit CWexExternalTransition(CWexState* target);
  ~CWexExternalTransition() override;
  CWexState* WexReaction(CWexState* activeState, CEventDataPtr eventData) override;
  CWexState* WexGetTarget() const { return m_pTarget; }

 private:
  CWexState* m_pTarget;
};

class CWexHSM {
 public:
  explicit CWexHSM(HANDLE hApp);
  virtual ~CWexHSM();
  CWexHSM(const CWexHSM&) = delete;
  CWexHSM& operator=(const CWexHSM&) = delete;

  // The application's hook that creates states and rows; 0 on success.
  virtual eWexStatus BuildStateMachine() = 0;

  // Makes `child` a sub-state of the composite `parent`; `defaultFlag` 1
  // marks it as the child entered with its parent. Connecting a connected
  // child again to the same parent with flag 0 keeps its default flag.
  eWexStatus WexConnect(CWexState* parent, CWexState* child, uint32_t defaultFlag);
  // Binds `eventId` in `state` to `reaction` (an external transition or an
  // internal one); `eventName` is used for printing; `lastArg` is unused.
  eWexStatus WexConnect(CWexState* state, uint32_t eventId, CWexReaction* reaction,
                        std::string eventName, uint32_t lastArg);
  // Makes `root` the machine's root state.
  eWexStatus WexConnect(CWexState* root);

  // Enters the root and, through default children, a leaf, running the
  // entry actions with `eventData`, then handles what they posted.
  eWexStatus WexStart(CEventDataPtr eventData);
  eWexStatus WexPostEvent(CEventDataPtr eventData);
  eWexStatus WexPostEvent(uint32_t eventId);

  // The active leaf state (null before the start).
  CWexState* WexGetActiveState();
  // Writes the state tree to the log.
  eWexStatus WexPrintAllStates();
  HANDLE WexGetAppHandle() const { return m_hApp; }
  CWexState* WexGetRootState() const { return m_pRootState; }
  bool WexIsStarted() const { return m_started; }

 private:
  friend class CWexExternalTransition;
  void Drain();
  void HandleEvent(const CEventDataPtr& eventData);
  CWexState* Transition(CWexState* rowState, CWexState* target, const CEventDataPtr& eventData);
  void EnterDown(CWexState* state, const CEventDataPtr& eventData);
  bool OnOwnerThread() const;

  HANDLE m_hApp;
  void* m_ownerThread = nullptr;  // framework thread that started the machine
  CWexState* m_pRootState = nullptr;
  CWexState* m_pActiveLeaf = nullptr;
  CWexState* m_pRowState = nullptr;  // state whose row runs (for external transitions)
  std::deque<CEventDataPtr> m_events;
  bool m_processing = false;
  bool m_started = false;
};

// Registers `hsm` as the state machine of the framework thread `hApp`: the
// event rows of WexAttachHSMEventsToDispatcher post into it.
eWexStatus WexSetStateMachine(HANDLE hApp, CWexHSM* hsm);
// The machine registered for `hApp`, or null.
CWexHSM* WexGetStateMachine(HANDLE hApp);

// Rows that turn the command `iCmd` from `src` into the event `iEventId`
// (a plain CEventData) posted into the thread's state machine.
eWexStatus WexAttachHSMEventsToDispatcher(HANDLE hApp, const char* src, const _WexProtocolEvent* rows,
                                          uint32_t count, HANDLE hSession = nullptr);
