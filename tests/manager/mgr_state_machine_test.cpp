// The update manager's state machine: every (state, event) pair of the 8
// states and 23 events, on the manager's own rows connected to recording
// states and reactions; the manager's own states and reaction classes; and
// the frame every action and reaction runs in.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <map>
#include <string>
#include <vector>

#include "manager/koru_mgr.h"
#include "manager/koru_mgr_events.h"
#include "manager/koru_mgr_states.h"
#include "wex/qf_log.h"

namespace {

// Stands in for a real state by counting its entries and exits. Both actions return 0, unlike the
// manager's own actions, which give -2 on failure, so a count shows only what the machine called.
class RecordingState : public CWexLeafState {
 public:
  using CWexLeafState::CWexLeafState;
  eWexStatus WexOnEntry(CEventDataPtr) override {
    ++entries;
    return 0;
  }
  eWexStatus WexOnExit(CEventDataPtr) override {
    ++exits;
    return 0;
  }
  int entries = 0;
  int exits = 0;
};

// Counts its calls and hands back the state it was given. Returning null instead would be the
// failure value of the manager's reactions, so the active state is passed through unchanged.
class RecordingReaction : public CWexInternalTransition {
 public:
  CWexState* WexReaction(CWexState* activeState, CEventDataPtr) override {
    ++calls;
    return activeState;
  }
  int calls = 0;
};

// Bare machine whose build step does nothing, because Machine connects the rows itself through
// KORU_ConnectUpdateMachine.
class StructureOnly : public CWexHSM {
 public:
  StructureOnly() : CWexHSM(nullptr) {}
  eWexStatus BuildStateMachine() override { return 0; }
};

// Indexed by KORU_MgrState, so the order must follow that enumeration. The names are given to the
// recording states and are also compared with those of the manager's own states.
const char* const kNames[KORU_STATE_COUNT] = {"sIdle",     "sInitiation",   "sPreConsumerUpdate", "sDownload",
                                              "sError",    "sInstallation", "sActivation",        "sECallActivated"};

// The manager's rows on recording states and reactions, started in "sIdle".
struct Machine {
  StructureOnly hsm;
  KORU_UpdateMachine parts;

  // The order matters: root, states and reactions must exist before the rows are connected to
  // them, and the rows must be connected before the start event is sent. EXPECT is used because
  // the ASSERT macros return from the function and cannot be used in a constructor.
  Machine() {
    parts.root.reset(new CWexCompositeState("sRoot"));
    for (uint32_t s = 0; s < KORU_STATE_COUNT; ++s) parts.states[s].reset(new RecordingState(kNames[s]));
    for (auto& r : parts.reactions) r.reset(new RecordingReaction());
    EXPECT_EQ(0, KORU_ConnectUpdateMachine(&hsm, &parts));
    EXPECT_EQ(0, hsm.WexStart(boost::make_shared<CEventData>(evStart)));
  }
  // The unchecked cast is valid only because the constructor fills every slot with a
  // RecordingState; Reaction() relies on the same for its slots.
  RecordingState& State(uint32_t s) { return static_cast<RecordingState&>(*parts.states[s]); }
  RecordingReaction& Reaction(uint32_t r) { return static_cast<RecordingReaction&>(*parts.reactions[r]); }
  void Post(uint32_t event) { hsm.WexPostEvent(event); }
  // Gives an empty string when no state is active, so a comparison with a state name fails instead
  // of dereferencing null.
  std::string Active() { return hsm.WexGetActiveState() ? hsm.WexGetActiveState()->WexGetName() : ""; }
  // Starting the machine and walking it to a state already raise the counters, so call this just
  // before the event under test. The active state is left alone.
  void ClearCounts() {
    for (uint32_t s = 0; s < KORU_STATE_COUNT; ++s) State(s).entries = State(s).exits = 0;
    for (uint32_t r = 0; r < KORU_REACTION_COUNT; ++r) Reaction(r).calls = 0;
  }
};

// What an event does in a state: a transition to `target`, a `reaction`, or
// (neither) nothing.
struct Effect {
  // -1 means "none", since 0 is a valid index (sIdle is state 0). A default Effect therefore
  // stands for a discarded event.
  int target = -1;
  int reaction = -1;
};
Effect To(KORU_MgrState s) { return Effect{static_cast<int>(s), -1}; }
Effect R(KORU_MgrReaction r) { return Effect{-1, static_cast<int>(r)}; }

// The expected matrix; every pair not listed is discarded.
std::map<std::pair<uint32_t, uint32_t>, Effect> ExpectedMatrix() {
  // Holds 37 pairs: 25 transitions and 12 reactions. No transition leads back to its own state,
  // which lets the test expect one exit from the source and one entry into the target.
  return {
      {{KORU_STATE_IDLE, evswitchMedium}, To(KORU_STATE_INITIATION)},
      {{KORU_STATE_IDLE, evProvisioningMedium}, To(KORU_STATE_INITIATION)},
      {{KORU_STATE_IDLE, evCopiedInLastIgnition}, To(KORU_STATE_INSTALLATION)},
      {{KORU_STATE_IDLE, evCuTriggertd}, R(KORU_REACTION_CU_TRIGGERED_IDLE)},
      {{KORU_STATE_IDLE, evDownload_Prior_Medium}, To(KORU_STATE_INITIATION)},
      {{KORU_STATE_IDLE, evECallActivated}, R(KORU_REACTION_ECALL_PRE_CU_OR_IDLE)},
      {{KORU_STATE_IDLE, evMovetoeCallState}, To(KORU_STATE_ECALL_ACTIVATED)},
      {{KORU_STATE_IDLE, evUserSelCUTriggered}, To(KORU_STATE_INITIATION)},
      {{KORU_STATE_INITIATION, evswitchMedium}, R(KORU_REACTION_PRIO_MEDIUM_INITIATION)},
      {{KORU_STATE_INITIATION, evActivate}, To(KORU_STATE_ACTIVATION)},
      {{KORU_STATE_INITIATION, evCuTriggertd}, To(KORU_STATE_PRE_CONSUMER_UPDATE)},
      {{KORU_STATE_INITIATION, evProvisioningMedium}, To(KORU_STATE_PRE_CONSUMER_UPDATE)},
      {{KORU_STATE_PRE_CONSUMER_UPDATE, evValidDire}, To(KORU_STATE_DOWNLOAD)},
      {{KORU_STATE_PRE_CONSUMER_UPDATE, evOdl}, R(KORU_REACTION_SW_UPDATE_NOT_FOUND)},
      {{KORU_STATE_PRE_CONSUMER_UPDATE, evIdle}, To(KORU_STATE_IDLE)},
      {{KORU_STATE_PRE_CONSUMER_UPDATE, evswitchMedium}, R(KORU_REACTION_PRIO_MEDIUM_PRE_CU)},
      {{KORU_STATE_PRE_CONSUMER_UPDATE, evswitchedMedium}, To(KORU_STATE_INITIATION)},
      {{KORU_STATE_PRE_CONSUMER_UPDATE, evECallActivated}, R(KORU_REACTION_ECALL_PRE_CU_OR_IDLE)},
      {{KORU_STATE_PRE_CONSUMER_UPDATE, evMovetoeCallState}, To(KORU_STATE_ECALL_ACTIVATED)},
      {{KORU_STATE_DOWNLOAD, evNetError}, To(KORU_STATE_ERROR)},
      {{KORU_STATE_DOWNLOAD, evCpyedPackages}, To(KORU_STATE_INSTALLATION)},
      {{KORU_STATE_DOWNLOAD, evLSTalreadyProcessed}, To(KORU_STATE_IDLE)},
      {{KORU_STATE_DOWNLOAD, evswitchMedium}, R(KORU_REACTION_PAUSE_DOWNLOAD)},
      {{KORU_STATE_DOWNLOAD, evWaitStopDownload}, To(KORU_STATE_IDLE)},
      {{KORU_STATE_DOWNLOAD, evReceivedResrcReleaseRes}, R(KORU_REACTION_RESOURCE_RELEASE)},
      {{KORU_STATE_DOWNLOAD, evECallActivated}, R(KORU_REACTION_ECALL_DOWNLOAD)},
      {{KORU_STATE_DOWNLOAD, evMovetoeCallState}, To(KORU_STATE_ECALL_ACTIVATED)},
      {{KORU_STATE_DOWNLOAD, evAutoSWUpdateTurnedOFF}, R(KORU_REACTION_PAUSE_DOWNLOAD)},
      {{KORU_STATE_ERROR, evRecovErr}, To(KORU_STATE_IDLE)},
      {{KORU_STATE_INSTALLATION, evSuccess}, To(KORU_STATE_IDLE)},
      {{KORU_STATE_INSTALLATION, evFail}, To(KORU_STATE_ERROR)},
      {{KORU_STATE_INSTALLATION, evECallActivated}, R(KORU_REACTION_ECALL_INSTALL)},
      {{KORU_STATE_INSTALLATION, evMovetoeCallState}, To(KORU_STATE_ECALL_ACTIVATED)},
      {{KORU_STATE_ACTIVATION, evswitchMedium}, To(KORU_STATE_INITIATION)},
      {{KORU_STATE_ACTIVATION, evDilRespForPostDil}, R(KORU_REACTION_POST_DIL_RESPONSE)},
      {{KORU_STATE_ACTIVATION, evIdle}, To(KORU_STATE_IDLE)},
      {{KORU_STATE_ACTIVATION, evCuTriggertd}, To(KORU_STATE_PRE_CONSUMER_UPDATE)},
  };
}

// Events that lead from "sIdle" to each state.
const std::vector<uint32_t> kPathTo[KORU_STATE_COUNT] = {
    {},
    {evswitchMedium},
    {evswitchMedium, evCuTriggertd},
    {evswitchMedium, evCuTriggertd, evValidDire},
    {evswitchMedium, evCuTriggertd, evValidDire, evNetError},
    {evCopiedInLastIgnition},
    {evswitchMedium, evActivate},
    {evMovetoeCallState},
};

}  // namespace

// Runs each pair on a fresh machine, so that no earlier event can influence the result. For sIdle
// with evswitchMedium, the path is empty, the event is posted, and the checks want sInitiation
// active, one exit from sIdle, one entry into sInitiation and no reaction call.
TEST(UpdateMachine, EveryEventInEveryStateTransitionsReactsOrIsDiscarded) {
  const auto expected = ExpectedMatrix();
  // A map keeps only one entry per key, so a pair listed twice would make the size fall short of
  // the row count here. A row added to the manager also needs an entry in the matrix.
  ASSERT_EQ(KORU_UPDATE_ROW_COUNT, expected.size());
  for (uint32_t s = 0; s < KORU_STATE_COUNT; ++s) {
    for (uint32_t e : kKoruMgrEvents) {
      SCOPED_TRACE(std::string(kNames[s]) + " / " + KORU_MgrEventName(e));
      Machine m;
      for (uint32_t step : kPathTo[s]) m.Post(step);
      // Confirms that the path reached the wanted state. It is an ASSERT because checks made from
      // a wrong starting state would mean nothing.
      ASSERT_EQ(kNames[s], m.Active());
      m.ClearCounts();
      m.Post(e);

      auto it = expected.find({s, e});
      // A pair missing from the matrix gets the default Effect, which takes the else branch below
      // and expects zero calls of every reaction.
      const Effect effect = it == expected.end() ? Effect{} : it->second;
      int reactionCalls = 0;
      for (uint32_t r = 0; r < KORU_REACTION_COUNT; ++r) {
        // Every reaction is checked, not just the expected one, so a row bound to the wrong object
        // shows up twice: 0 calls where 1 is due and 1 where 0 is due. For a transition
        // effect.reaction is -1, which matches no index, so all must be 0.
        EXPECT_EQ(static_cast<int>(r) == effect.reaction ? 1 : 0, m.Reaction(r).calls) << "reaction " << r;
        reactionCalls += m.Reaction(r).calls;
      }
      if (effect.target >= 0) {
        EXPECT_EQ(kNames[effect.target], m.Active());
        EXPECT_EQ(1, m.State(s).exits);
        EXPECT_EQ(1, m.State(effect.target).entries);
      } else {
        // A reaction or a discarded event: the state stays, nothing is left
        // or entered.
        EXPECT_EQ(kNames[s], m.Active());
        // The active name alone would not reveal a state that was left and entered again, so the
        // counters of all states must stay 0.
        for (uint32_t t = 0; t < KORU_STATE_COUNT; ++t) {
          EXPECT_EQ(0, m.State(t).entries) << kNames[t];
          EXPECT_EQ(0, m.State(t).exits) << kNames[t];
        }
      }
    }
  }
}

TEST(UpdateMachine, StartEntersIdleOnceAndTheEmergencyCallStateIsNeverLeft) {
  Machine m;
  EXPECT_EQ("sIdle", m.Active());
  EXPECT_EQ(1, m.State(KORU_STATE_IDLE).entries);
  for (uint32_t s = 1; s < KORU_STATE_COUNT; ++s) EXPECT_EQ(0, m.State(s).entries) << kNames[s];

  m.Post(evMovetoeCallState);
  m.ClearCounts();
  // The events go to one machine without a reset between them, so the counters add up and a single
  // exit or reaction anywhere in the run is still visible at the end.
  for (uint32_t e : kKoruMgrEvents) m.Post(e);
  m.Post(evStart);
  EXPECT_EQ("sECallActivated", m.Active());
  EXPECT_EQ(0, m.State(KORU_STATE_ECALL_ACTIVATED).exits);
  for (uint32_t r = 0; r < KORU_REACTION_COUNT; ++r) EXPECT_EQ(0, m.Reaction(r).calls);
}

// The manager's own machine binds its own state and reaction classes; the
// medium switch and the automatic-update-off in "sDownload" share one
// reaction object, as do the emergency calls in "sIdle" and
// "sPreConsumerUpdate".
TEST(UpdateMachine, ManagerBuildsItsStatesAndReactionClasses) {
  TORPAL_Mgr* mgr = TORPAL_Mgr::GetInstance(nullptr);
  ASSERT_NE(nullptr, mgr);
  // The states and reactions read below through Machine() are checked only after this build step
  // has succeeded.
  ASSERT_EQ(0, mgr->BuildStateMachine());
  const KORU_UpdateMachine& m = mgr->Machine();
  ASSERT_EQ(m.root.get(), mgr->WexGetRootState());
  EXPECT_EQ("sRoot", m.root->WexGetName());
  EXPECT_EQ(m.states[KORU_STATE_IDLE].get(), m.root->WexGetDefaultState());
  EXPECT_EQ(KORU_STATE_COUNT, m.root->WexGetSubStates().size());
  for (uint32_t s = 0; s < KORU_STATE_COUNT; ++s) EXPECT_EQ(kNames[s], m.states[s]->WexGetName());
  EXPECT_NE(nullptr, dynamic_cast<CsIdle*>(m.states[KORU_STATE_IDLE].get()));
  EXPECT_NE(nullptr, dynamic_cast<CsECallActivated*>(m.states[KORU_STATE_ECALL_ACTIVATED].get()));

  // Despite its name, the lookup yields the reaction object bound to the event, not a yes or no.
  // The checks below use that pointer for both its class and its identity.
  auto reaction = [&](KORU_MgrState s, uint32_t e) { return m.states[s]->WexIsReactionAvailable(e); };
  struct Binding {
    KORU_MgrState state;
    uint32_t event;
    bool (*is)(CWexReaction*);
  };
// A lambda without captures converts to the plain function pointer in Binding, which lets the
// table hold one class test per row. A null reaction makes the dynamic_cast null, so a missing row
// fails the check.
#define KORU_IS(Class) [](CWexReaction* r) { return dynamic_cast<Class*>(r) != nullptr; }
  // Lists the same 12 pairs that ExpectedMatrix marks as reactions; a new reaction row belongs in
  // both tables.
  const Binding bindings[] = {
      {KORU_STATE_IDLE, evCuTriggertd, KORU_IS(COnCuTriggertdInIdle)},
      {KORU_STATE_IDLE, evECallActivated, KORU_IS(COnECallactivedDuringPreCUorIdle)},
      {KORU_STATE_INITIATION, evswitchMedium, KORU_IS(COnPriortiseMediumFoundInInitiation)},
      {KORU_STATE_PRE_CONSUMER_UPDATE, evOdl, KORU_IS(COnSoftwareUpdateNotFound)},
      {KORU_STATE_PRE_CONSUMER_UPDATE, evswitchMedium, KORU_IS(COnPriortiseMediumFoundInPreCU)},
      {KORU_STATE_PRE_CONSUMER_UPDATE, evECallActivated, KORU_IS(COnECallactivedDuringPreCUorIdle)},
      {KORU_STATE_DOWNLOAD, evswitchMedium, KORU_IS(COnPauseDownload)},
      {KORU_STATE_DOWNLOAD, evAutoSWUpdateTurnedOFF, KORU_IS(COnPauseDownload)},
      {KORU_STATE_DOWNLOAD, evReceivedResrcReleaseRes, KORU_IS(COnReceiveResrcReleaseResp)},
      {KORU_STATE_DOWNLOAD, evECallActivated, KORU_IS(COnECallactivedDuringDowload)},
      {KORU_STATE_INSTALLATION, evECallActivated, KORU_IS(COnECallactivedDuringInstall)},
      {KORU_STATE_ACTIVATION, evDilRespForPostDil, KORU_IS(COnDilResponsePostDil)},
  };
#undef KORU_IS
  for (const Binding& b : bindings) {
    SCOPED_TRACE(std::string(kNames[b.state]) + " / " + KORU_MgrEventName(b.event));
    EXPECT_TRUE(b.is(reaction(b.state, b.event)));
  }
  // Compares addresses, because two separate objects of one class would also pass the class checks
  // above.
  EXPECT_EQ(reaction(KORU_STATE_DOWNLOAD, evswitchMedium), reaction(KORU_STATE_DOWNLOAD, evAutoSWUpdateTurnedOFF));
  EXPECT_EQ(reaction(KORU_STATE_IDLE, evECallActivated), reaction(KORU_STATE_PRE_CONSUMER_UPDATE, evECallActivated));
  // A transition row leads to the target's one transition object.
  auto* toInitiation = dynamic_cast<CWexExternalTransition*>(reaction(KORU_STATE_IDLE, evswitchMedium));
  ASSERT_NE(nullptr, toInitiation);
  EXPECT_EQ(m.states[KORU_STATE_INITIATION].get(), toInitiation->WexGetTarget());
  // sIdle and sActivation both go to sInitiation on this event, so both lookups must return the
  // same transition object.
  EXPECT_EQ(toInitiation, reaction(KORU_STATE_ACTIVATION, evswitchMedium));
}

// Without an application handle (and so without a manager) an action ends
// with -2 and a reaction with a null state, after "Exception ..." in zone 55;
// the entry and exit traces still frame the action.
TEST(UpdateMachine, ActionsAndReactionsWithoutAManagerEndInTheirFailureValue) {
  // The state and the reaction are built directly, outside any machine, and their methods are
  // called by hand.
  CsInitiation initiation("sInitiation");
  COnCuTriggertdInIdle reaction;
  qflog::EnableAllZones();
  // Must come before the calls, so that the captured lines start with the first action.
  qflog::Clear();
  EXPECT_EQ(-2, initiation.WexOnEntry(boost::make_shared<CEventData>(evswitchMedium)));
  EXPECT_EQ(nullptr, reaction.WexReaction(&initiation, boost::make_shared<CEventData>(evCuTriggertd)));
  // A null active state must give the same result and the same two log lines as the valid one
  // before it.
  EXPECT_EQ(nullptr, reaction.WexReaction(nullptr, boost::make_shared<CEventData>(evCuTriggertd)));
  // Leaving succeeds even here: the exit action returns 0 and logs no exception between its two
  // traces.
  EXPECT_EQ(0, initiation.WexOnExit(boost::make_shared<CEventData>(evCuTriggertd)));
  // Nine lines in call order: three for the entry action, two for each of the two reactions and
  // two for the exit action.
  const std::vector<std::string> expected = {
      "[5] CsInitiation::WexOnEntry: +",         "[55] : Exception Null pointer exception",
      "[5] CsInitiation::WexOnEntry: -",         "[55] WexReaction: In Reaction OnCuTriggertdInIdle",
      "[55] : Exception Null pointer exception", "[55] WexReaction: In Reaction OnCuTriggertdInIdle",
      "[55] : Exception Null pointer exception", "[5] CsInitiation::WexOnExit: +",
      "[5] CsInitiation::WexOnExit: -",
  };
  std::vector<std::string> lines;
  // Lines that mention CEventData are dropped, so that only the frames of the actions and
  // reactions are compared.
  for (const std::string& line : qflog::Lines())
    if (line.find("CEventData") == std::string::npos) lines.push_back(line);
  EXPECT_EQ(expected, lines);
}
