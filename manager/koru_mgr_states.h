// The update manager's state machine: one root "sRoot" with eight leaf
// states, the 23 events of manager/koru_mgr_events.h and 37 rows, each
// binding an event in a state to an external transition (leave, enter the
// target) or to one of ten reactions (stay, run code). An event without a
// row in the active state is discarded; "sECallActivated" has no row, so
// once entered it is never left.
//
// The rows are data (kKoruUpdateRows); KORU_ConnectUpdateMachine binds them
// to whatever state and reaction objects it is given, so the structure can
// be checked on its own. The manager's states and reactions are small
// functions over the manager's fields:
//   manager/koru_mgr_prepare_states.cpp  sIdle, sInitiation, sPreConsumerUpdate
//   manager/koru_mgr_update_states.cpp   sDownload, sInstallation, sActivation,
//                                        sError, sECallActivated
//   manager/koru_mgr_reactions.cpp       the ten reactions
// Every action runs inside KORU_RunEntryAction / KORU_RunExitAction /
// KORU_RunReaction, which fetch the manager and turn a missing state,
// handle or manager into CNullPointerException (logged; -2 from an action,
// a null state from a reaction).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "koru/koru_log.h"
#include "manager/koru_event_data.h"
#include "manager/koru_mgr_events.h"
#include "wex/wex_hsm.h"

class TORPAL_Mgr;

// ---------------------------------------------------------------------------
// States.
enum KORU_MgrState : uint32_t {
  KORU_STATE_IDLE,
  KORU_STATE_INITIATION,
  KORU_STATE_PRE_CONSUMER_UPDATE,
  KORU_STATE_DOWNLOAD,
  KORU_STATE_ERROR,
  KORU_STATE_INSTALLATION,
  KORU_STATE_ACTIVATION,
  KORU_STATE_ECALL_ACTIVATED,
  KORU_STATE_COUNT,
};

class CsRoot : public CWexCompositeState {
 public:
  explicit CsRoot(std::string name) : CWexCompositeState(std::move(name)) {}
};

#define KORU_DECLARE_LEAF_STATE(Class)                            \
  class Class : public CWexLeafState {                            \
   public:                                                        \
    explicit Class(std::string name) : CWexLeafState(std::move(name)) {} \
    eWexStatus WexOnEntry(CEventDataPtr eventData) override;      \
    eWexStatus WexOnExit(CEventDataPtr eventData) override;       \
  }

KORU_DECLARE_LEAF_STATE(CsIdle);
KORU_DECLARE_LEAF_STATE(CsInitiation);
KORU_DECLARE_LEAF_STATE(CsPreConsumerUpdate);
KORU_DECLARE_LEAF_STATE(CsDownload);
KORU_DECLARE_LEAF_STATE(CsError);
KORU_DECLARE_LEAF_STATE(CsInstallation);
KORU_DECLARE_LEAF_STATE(CsActivation);
KORU_DECLARE_LEAF_STATE(CsECallActivated);
#undef KORU_DECLARE_LEAF_STATE

// ---------------------------------------------------------------------------
// Reactions, in the order the machine creates them.
enum KORU_MgrReaction : uint32_t {
  KORU_REACTION_PAUSE_DOWNLOAD,
  KORU_REACTION_PRIO_MEDIUM_PRE_CU,
  KORU_REACTION_PRIO_MEDIUM_INITIATION,
  KORU_REACTION_CU_TRIGGERED_IDLE,
  KORU_REACTION_ECALL_DOWNLOAD,
  KORU_REACTION_ECALL_INSTALL,
  KORU_REACTION_ECALL_PRE_CU_OR_IDLE,
  KORU_REACTION_RESOURCE_RELEASE,
  KORU_REACTION_SW_UPDATE_NOT_FOUND,
  KORU_REACTION_POST_DIL_RESPONSE,
  KORU_REACTION_COUNT,
};

#define KORU_DECLARE_REACTION(Class)                                                  \
  class Class : public CWexInternalTransition {                                       \
   public:                                                                            \
    CWexState* WexReaction(CWexState* activeState, CEventDataPtr eventData) override; \
  }

KORU_DECLARE_REACTION(COnPauseDownload);
KORU_DECLARE_REACTION(COnPriortiseMediumFoundInPreCU);
KORU_DECLARE_REACTION(COnPriortiseMediumFoundInInitiation);
KORU_DECLARE_REACTION(COnCuTriggertdInIdle);
KORU_DECLARE_REACTION(COnECallactivedDuringDowload);
KORU_DECLARE_REACTION(COnECallactivedDuringInstall);
KORU_DECLARE_REACTION(COnECallactivedDuringPreCUorIdle);
KORU_DECLARE_REACTION(COnReceiveResrcReleaseResp);
KORU_DECLARE_REACTION(COnSoftwareUpdateNotFound);
KORU_DECLARE_REACTION(COnDilResponsePostDil);
#undef KORU_DECLARE_REACTION

// ---------------------------------------------------------------------------
// The rows.
struct KORU_UpdateRow {
  KORU_MgrState state;
  KORU_MgrEvent event;
  bool isReaction;  // true: `index` is a KORU_MgrReaction; false: a target KORU_MgrState
  uint32_t index;
};
constexpr uint32_t KORU_UPDATE_ROW_COUNT = 37;
extern const KORU_UpdateRow kKoruUpdateRows[KORU_UPDATE_ROW_COUNT];

// The objects of one machine. The caller creates the root, the states and
// the reactions; KORU_ConnectUpdateMachine adds one external transition per
// target and owns it.
struct KORU_UpdateMachine {
  std::unique_ptr<CWexCompositeState> root;
  std::unique_ptr<CWexState> states[KORU_STATE_COUNT];
  std::unique_ptr<CWexReaction> reactions[KORU_REACTION_COUNT];
  std::unique_ptr<CWexExternalTransition> transitions[KORU_STATE_COUNT];
};

// Connects `machine` into `hsm`: "sIdle" as the root's default child, every
// leaf under the root, one external transition per target, the 37 rows in
// their order, then the root; prints the tree. 0, or the first failing
// connection's status.
eWexStatus KORU_ConnectUpdateMachine(CWexHSM* hsm, KORU_UpdateMachine* machine);

// ---------------------------------------------------------------------------
// The frame of every action and reaction.

// The manager whose machine `state` belongs to; CNullPointerException when
// the state, its application handle or the registered manager is missing.
TORPAL_Mgr& KORU_ManagerOf(CWexState* state);

// Entry action: traces "+", runs `body(manager)`, traces "-"; the body's
// status (0 for a body without one), or -2 after a caught exception (the
// rest of the body is skipped).
template <typename Body>
eWexStatus KORU_RunEntryAction(CWexState* state, const char* action, Body&& body) {
  QfLog(__LINE__, ZONE_HSM, action, "+");
  eWexStatus status = KORU_GuardedAction([&]() -> eWexStatus {
    TORPAL_Mgr& manager = KORU_ManagerOf(state);
    if constexpr (std::is_void_v<decltype(body(manager))>) {
      body(manager);
      return eWexStatusOK;
    } else {
      return body(manager);
    }
  });
  QfLog(__LINE__, ZONE_HSM, action, "-");
  return status;
}

// Exit action: traces "+", runs `body()`, traces "-"; 0, or -2 after a
// caught exception.
template <typename Body>
eWexStatus KORU_RunExitAction(const char* action, Body&& body) {
  QfLog(__LINE__, ZONE_HSM, action, "+");
  eWexStatus status = KORU_GuardedAction([&] {
    body();
    return eWexStatusOK;
  });
  QfLog(__LINE__, ZONE_HSM, action, "-");
  return status;
}

// Reaction: traces "In Reaction <name>" (zone 55), runs
// `body(*activeState, manager)` and returns the active state; null after a
// caught exception.
template <typename Body>
CWexState* KORU_RunReaction(CWexState* activeState, const char* name, Body&& body) {
  QfLog(__LINE__, ZONE_THREAD, "WexReaction", "In Reaction %s", name);
  return KORU_GuardedReaction([&]() -> CWexState* {
    CWexState* state = KORU_ThrowIfNull(activeState);
    body(*state, KORU_ManagerOf(state));
    return state;
  });
}
