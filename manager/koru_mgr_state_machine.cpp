// The structure of the update manager's state machine: its events, its 37
// rows and how they are connected.
#include <boost/make_shared.hpp>

#include "koru/koru_log.h"
#include "manager/koru_mgr.h"
#include "manager/koru_mgr_states.h"

// Builds the state machine from a table and gives reactions a way back to the manager.
// BuildStateMachine creates the root, the states and the reactions, then KORU_ConnectUpdateMachine
// checks them, makes one transition per target state and connects each row of kKoruUpdateRows. A
// row pairs a state and an event with either a transition, which changes the state, or a reaction,
// which leaves it and may post the event of another row. Rows refer to objects by enum index, so
// the slots filled in BuildStateMachine must match the enums. At run time a reaction reaches the
// manager through KORU_ManagerOf.
const KORU_MgrEvent kKoruMgrEvents[KORU_MGR_EVENT_COUNT] = {
    evCuTriggertd,       evOdl,
    evValidDire,         evNetError,
    evRecovErr,          evSuccess,
    evIdle,              evActivate,
    evCpyedPackages,     evFail,
    evswitchMedium,      evCopiedInLastIgnition,
    evLSTalreadyProcessed, evswitchedMedium,
    evDownload_Prior_Medium, evWaitStopDownload,
    evECallActivated,    evMovetoeCallState,
    evProvisioningMedium, evReceivedResrcReleaseRes,
    evDilRespForPostDil, evAutoSWUpdateTurnedOFF,
    evUserSelCUTriggered,
};

// The name is handed to WexConnect with each row. An unknown number gives an empty string, not
// null, so the result can be printed as it is. A new event needs its own case here, or its rows
// are connected without a name.
const char* KORU_MgrEventName(uint32_t eventId) {
  switch (eventId) {
    case evCuTriggertd: return "evCuTriggertd";
    case evOdl: return "evOdl";
    case evValidDire: return "evValidDire";
    case evNetError: return "evNetError";
    case evRecovErr: return "evRecovErr";
    case evSuccess: return "evSuccess";
    case evIdle: return "evIdle";
    case evActivate: return "evActivate";
    case evCpyedPackages: return "evCpyedPackages";
    case evFail: return "evFail";
    case evswitchMedium: return "evswitchMedium";
    case evCopiedInLastIgnition: return "evCopiedInLastIgnition";
    case evLSTalreadyProcessed: return "evLSTalreadyProcessed";
    case evswitchedMedium: return "evswitchedMedium";
    case evDownload_Prior_Medium: return "evDownload_Prior_Medium";
    case evWaitStopDownload: return "evWaitStopDownload";
    case evECallActivated: return "evECallActivated";
    case evMovetoeCallState: return "evMovetoeCallState";
    case evProvisioningMedium: return "evProvisioningMedium";
    case evReceivedResrcReleaseRes: return "evReceivedResrcReleaseRes";
    case evDilRespForPostDil: return "evDilRespForPostDil";
    case evAutoSWUpdateTurnedOFF: return "evAutoSWUpdateTurnedOFF";
    case evUserSelCUTriggered: return "evUserSelCUTriggered";
    default: return "";
  }
}

namespace {
// Makes a row that leaves the state. The last field is the target's index and later picks the
// entry in machine->transitions: To(KORU_STATE_IDLE, evswitchMedium, KORU_STATE_INITIATION) uses
// the transition stored under KORU_STATE_INITIATION.
constexpr KORU_UpdateRow To(KORU_MgrState state, KORU_MgrEvent event, KORU_MgrState target) {
  return KORU_UpdateRow{state, event, false, target};
}
// Makes a row that stays in the state. The same last field now picks an entry in
// machine->reactions; the flag, not the number, tells which array is meant.
constexpr KORU_UpdateRow React(KORU_MgrState state, KORU_MgrEvent event, KORU_MgrReaction reaction) {
  return KORU_UpdateRow{state, event, true, reaction};
}
}  // namespace

// In the order they are connected.
const KORU_UpdateRow kKoruUpdateRows[KORU_UPDATE_ROW_COUNT] = {
    To(KORU_STATE_IDLE, evswitchMedium, KORU_STATE_INITIATION),
    To(KORU_STATE_IDLE, evProvisioningMedium, KORU_STATE_INITIATION),
    To(KORU_STATE_IDLE, evCopiedInLastIgnition, KORU_STATE_INSTALLATION),
    React(KORU_STATE_IDLE, evCuTriggertd, KORU_REACTION_CU_TRIGGERED_IDLE),
    To(KORU_STATE_IDLE, evDownload_Prior_Medium, KORU_STATE_INITIATION),
    React(KORU_STATE_INITIATION, evswitchMedium, KORU_REACTION_PRIO_MEDIUM_INITIATION),
    To(KORU_STATE_INITIATION, evActivate, KORU_STATE_ACTIVATION),
    To(KORU_STATE_INITIATION, evCuTriggertd, KORU_STATE_PRE_CONSUMER_UPDATE),
    To(KORU_STATE_INITIATION, evProvisioningMedium, KORU_STATE_PRE_CONSUMER_UPDATE),
    To(KORU_STATE_PRE_CONSUMER_UPDATE, evValidDire, KORU_STATE_DOWNLOAD),
    React(KORU_STATE_PRE_CONSUMER_UPDATE, evOdl, KORU_REACTION_SW_UPDATE_NOT_FOUND),
    To(KORU_STATE_PRE_CONSUMER_UPDATE, evIdle, KORU_STATE_IDLE),
    React(KORU_STATE_PRE_CONSUMER_UPDATE, evswitchMedium, KORU_REACTION_PRIO_MEDIUM_PRE_CU),
    To(KORU_STATE_PRE_CONSUMER_UPDATE, evswitchedMedium, KORU_STATE_INITIATION),
    To(KORU_STATE_DOWNLOAD, evNetError, KORU_STATE_ERROR),
    To(KORU_STATE_DOWNLOAD, evCpyedPackages, KORU_STATE_INSTALLATION),
    To(KORU_STATE_DOWNLOAD, evLSTalreadyProcessed, KORU_STATE_IDLE),
    React(KORU_STATE_DOWNLOAD, evswitchMedium, KORU_REACTION_PAUSE_DOWNLOAD),
    To(KORU_STATE_DOWNLOAD, evWaitStopDownload, KORU_STATE_IDLE),
    React(KORU_STATE_DOWNLOAD, evReceivedResrcReleaseRes, KORU_REACTION_RESOURCE_RELEASE),
    To(KORU_STATE_ERROR, evRecovErr, KORU_STATE_IDLE),
    To(KORU_STATE_INSTALLATION, evSuccess, KORU_STATE_IDLE),
    To(KORU_STATE_INSTALLATION, evFail, KORU_STATE_ERROR),
    To(KORU_STATE_ACTIVATION, evswitchMedium, KORU_STATE_INITIATION),
    React(KORU_STATE_ACTIVATION, evDilRespForPostDil, KORU_REACTION_POST_DIL_RESPONSE),
    To(KORU_STATE_ACTIVATION, evIdle, KORU_STATE_IDLE),
    To(KORU_STATE_ACTIVATION, evCuTriggertd, KORU_STATE_PRE_CONSUMER_UPDATE),
    React(KORU_STATE_DOWNLOAD, evECallActivated, KORU_REACTION_ECALL_DOWNLOAD),
    To(KORU_STATE_DOWNLOAD, evMovetoeCallState, KORU_STATE_ECALL_ACTIVATED),
    React(KORU_STATE_INSTALLATION, evECallActivated, KORU_REACTION_ECALL_INSTALL),
    To(KORU_STATE_INSTALLATION, evMovetoeCallState, KORU_STATE_ECALL_ACTIVATED),
    React(KORU_STATE_PRE_CONSUMER_UPDATE, evECallActivated, KORU_REACTION_ECALL_PRE_CU_OR_IDLE),
    To(KORU_STATE_PRE_CONSUMER_UPDATE, evMovetoeCallState, KORU_STATE_ECALL_ACTIVATED),
    React(KORU_STATE_IDLE, evECallActivated, KORU_REACTION_ECALL_PRE_CU_OR_IDLE),
    To(KORU_STATE_IDLE, evMovetoeCallState, KORU_STATE_ECALL_ACTIVATED),
    React(KORU_STATE_DOWNLOAD, evAutoSWUpdateTurnedOFF, KORU_REACTION_PAUSE_DOWNLOAD),
    To(KORU_STATE_IDLE, evUserSelCUTriggered, KORU_STATE_INITIATION),
};

// Checks every object before the first connection, so a missing state or reaction returns
// eWexStatusInvldParam with the hsm untouched. After that the first failing connection ends the
// work with its status, and earlier connections are not undone here. The transitions need not
// exist beforehand, since they are created below.
eWexStatus KORU_ConnectUpdateMachine(CWexHSM* hsm, KORU_UpdateMachine* machine) {
  if (hsm == nullptr || machine == nullptr || !machine->root) return eWexStatusInvldParam;
  CWexState* root = machine->root.get();
  for (const auto& state : machine->states)
    if (!state) return eWexStatusInvldParam;
  for (const auto& reaction : machine->reactions)
    if (!reaction) return eWexStatusInvldParam;

  auto state = [&](uint32_t index) { return machine->states[index].get(); };

  // Idle is connected first and with flag 1, which makes it the root's default child.
  eWexStatus status = hsm->WexConnect(root, state(KORU_STATE_IDLE), 1);
  // Connected again with flag 0, "sIdle" stays the default child.
  static const KORU_MgrState kConnectOrder[KORU_STATE_COUNT] = {
      KORU_STATE_INITIATION, KORU_STATE_IDLE,         KORU_STATE_PRE_CONSUMER_UPDATE, KORU_STATE_DOWNLOAD,
      KORU_STATE_INSTALLATION, KORU_STATE_ERROR,      KORU_STATE_ACTIVATION,          KORU_STATE_ECALL_ACTIVATED,
  };
  // The status is tested before each step: a failure above skips the loop, and a failure inside it
  // is not overwritten by a later success.
  for (uint32_t i = 0; status == eWexStatusOK && i < KORU_STATE_COUNT; ++i)
    status = hsm->WexConnect(root, state(kConnectOrder[i]), 0);
  if (status != eWexStatusOK) return status;

  static const KORU_MgrState kTransitionOrder[KORU_STATE_COUNT] = {
      KORU_STATE_INITIATION, KORU_STATE_IDLE,         KORU_STATE_PRE_CONSUMER_UPDATE, KORU_STATE_DOWNLOAD,
      KORU_STATE_ERROR,      KORU_STATE_INSTALLATION, KORU_STATE_ACTIVATION,          KORU_STATE_ECALL_ACTIVATED,
  };
  // Each transition is stored under its target, not under its place in this list, and must exist
  // before the rows are connected. Rows with the same target share it: the one to idle serves six
  // rows, among them evSuccess from installation and evRecovErr from the error state.
  for (KORU_MgrState target : kTransitionOrder)
    machine->transitions[target].reset(new CWexExternalTransition(state(target)));

  // An emergency call during a download shows how rows work together: evECallActivated runs a
  // reaction that pauses the download and posts evMovetoeCallState, and the row for that event
  // then leads to KORU_STATE_ECALL_ACTIVATED. No row starts from that state.
  for (const KORU_UpdateRow& row : kKoruUpdateRows) {
    CWexReaction* reaction = row.isReaction ? machine->reactions[row.index].get()
                                            : static_cast<CWexReaction*>(machine->transitions[row.index].get());
    // The hsm gets plain pointers while the machine keeps ownership, so the machine's objects must
    // live as long as the hsm uses them.
    status = hsm->WexConnect(state(row.state), row.event, reaction, KORU_MgrEventName(row.event), 0);
    if (status != eWexStatusOK) return status;
  }
  // The root itself is connected last, once its states and their rows are complete.
  status = hsm->WexConnect(root);
  if (status != eWexStatusOK) return status;
  hsm->WexPrintAllStates();
  return eWexStatusOK;
}

// Goes from the state to its application handle and from there to the state machine running on it.
// Each pointer passes through KORU_ThrowIfNull, so the caller gets a reference and has nothing to
// check.
TORPAL_Mgr& KORU_ManagerOf(CWexState* state) {
  HANDLE hApp = KORU_ThrowIfNull(state)->WexGetAppHandle();
  KORU_ThrowIfNull(hApp);
  // dynamic_cast gives null when the state machine is not a TORPAL_Mgr, so a wrong type is caught
  // by the same check as a missing one.
  return *KORU_ThrowIfNull(dynamic_cast<TORPAL_Mgr*>(WexGetStateMachine(hApp)));
}

// Fills each slot of m_machine and connects the result. A slot left empty makes the connection
// fail with eWexStatusInvldParam, so a new state or reaction in the enums needs its object here as
// well.
eWexStatus TORPAL_Mgr::BuildStateMachine() {
  KORU_UpdateMachine& m = m_machine;
  m.root.reset(new CsRoot("sRoot"));
  // The enum picks the slot, so the order of these lines has no effect; the order of connection is
  // set in KORU_ConnectUpdateMachine.
  m.states[KORU_STATE_INITIATION].reset(new CsInitiation("sInitiation"));
  m.states[KORU_STATE_IDLE].reset(new CsIdle("sIdle"));
  m.states[KORU_STATE_PRE_CONSUMER_UPDATE].reset(new CsPreConsumerUpdate("sPreConsumerUpdate"));
  m.states[KORU_STATE_DOWNLOAD].reset(new CsDownload("sDownload"));
  m.states[KORU_STATE_ERROR].reset(new CsError("sError"));
  m.states[KORU_STATE_INSTALLATION].reset(new CsInstallation("sInstallation"));
  m.states[KORU_STATE_ACTIVATION].reset(new CsActivation("sActivation"));
  m.states[KORU_STATE_ECALL_ACTIVATED].reset(new CsECallActivated("sECallActivated"));

  // One object can serve several rows: this one handles both evswitchMedium and
  // evAutoSWUpdateTurnedOFF in the download state. Reactions therefore take the active state as an
  // argument.
  m.reactions[KORU_REACTION_PAUSE_DOWNLOAD].reset(new COnPauseDownload());
  m.reactions[KORU_REACTION_PRIO_MEDIUM_PRE_CU].reset(new COnPriortiseMediumFoundInPreCU());
  m.reactions[KORU_REACTION_PRIO_MEDIUM_INITIATION].reset(new COnPriortiseMediumFoundInInitiation());
  m.reactions[KORU_REACTION_CU_TRIGGERED_IDLE].reset(new COnCuTriggertdInIdle());
  m.reactions[KORU_REACTION_ECALL_DOWNLOAD].reset(new COnECallactivedDuringDowload());
  m.reactions[KORU_REACTION_ECALL_INSTALL].reset(new COnECallactivedDuringInstall());
  // Shared by the pre-update and idle rows; it logs the name of whichever state is active.
  m.reactions[KORU_REACTION_ECALL_PRE_CU_OR_IDLE].reset(new COnECallactivedDuringPreCUorIdle());
  m.reactions[KORU_REACTION_RESOURCE_RELEASE].reset(new COnReceiveResrcReleaseResp());
  m.reactions[KORU_REACTION_SW_UPDATE_NOT_FOUND].reset(new COnSoftwareUpdateNotFound());
  m.reactions[KORU_REACTION_POST_DIL_RESPONSE].reset(new COnDilResponsePostDil());

  // The manager is passed as the hsm itself, which is why KORU_ManagerOf can cast the state
  // machine back to TORPAL_Mgr.
  eWexStatus status = KORU_ConnectUpdateMachine(this, &m);
  if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "Connecting the state machine failed, status=%d", status);
  return status;
}
