// The manager's event payloads, the null-pointer exception and the
// convention by which state actions and reactions end on it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manager/koru_event_data.h"
#include "wex/qf_log.h"
#include "wex/wex_hsm.h"

namespace {

const std::string kConstructed = "[5] CEventData: CEventData parameterized constructor";
const std::string kDestroyed = "[5] ~CEventData: CEventData destructor";
const std::string kNullException = "[55] : Exception Null pointer exception";

}  // namespace

TEST(EventData, EveryPayloadKeepsItsValuesAndTracesOnlyTheBaseClass) {
  struct Case {
    const char* name;
    std::function<CEventDataPtr()> make;
    std::function<void(const CEventDataPtr&)> check;
  };
  const std::vector<Case> cases = {
      {"bool", [] { return KORU_MakeEvent<CBoolData>(68u, true); },
       [](const CEventDataPtr& e) {
         ASSERT_NE(nullptr, KORU_PayloadAs<CBoolData>(e));
         EXPECT_TRUE(KORU_PayloadAs<CBoolData>(e)->GetValue());
         EXPECT_EQ(nullptr, KORU_PayloadAs<CIntegerData>(e));
       }},
      {"integer", [] { return KORU_MakeEvent<CIntegerData>(62u, 1, -3); },
       [](const CEventDataPtr& e) {
         const CIntegerData* d = KORU_PayloadAs<CIntegerData>(e);
         ASSERT_NE(nullptr, d);
         EXPECT_EQ(1, d->GetFirstValue());
         EXPECT_EQ(-3, d->GetSecondValue());
         EXPECT_EQ(nullptr, KORU_PayloadAs<CBoolData>(e));
       }},
      {"enum", [] { return KORU_MakeEvent<CEnumData>(47u, 20); },
       [](const CEventDataPtr& e) {
         ASSERT_NE(nullptr, KORU_PayloadAs<CEnumData>(e));
         EXPECT_EQ(20, KORU_PayloadAs<CEnumData>(e)->GetValue());
         EXPECT_EQ(nullptr, KORU_PayloadAs<CBoolData>(e));
       }},
      {"plain", [] { return KORU_MakeEvent<CEventData>(56u); },
       [](const CEventDataPtr& e) {
         EXPECT_EQ(nullptr, KORU_PayloadAs<CBoolData>(e));
         EXPECT_EQ(nullptr, KORU_PayloadAs<CEnumData>(e));
       }},
  };
  const uint32_t ids[] = {68, 62, 47, 56};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    qflog::Clear();
    CEventDataPtr event = cases[i].make();
    EXPECT_EQ((std::vector<std::string>{kConstructed}), qflog::Lines());
    EXPECT_EQ(ids[i], event->GetEventId());
    cases[i].check(event);
    CEventDataPtr copy = event;  // a second owner keeps it alive
    event.reset();
    EXPECT_EQ(0u, qflog::Count(kDestroyed));
    copy.reset();
    EXPECT_EQ((std::vector<std::string>{kConstructed, kDestroyed}), qflog::Lines());
  }
  // A missing payload carries no value for any reader.
  EXPECT_EQ(nullptr, KORU_PayloadAs<CBoolData>(CEventDataPtr()));
}

TEST(EventData, NullPointerExceptionIsAStdExceptionWithItsText) {
  CNullPointerException e;
  EXPECT_STREQ("Null pointer exception", e.what());
  int value = 4;
  EXPECT_EQ(&value, KORU_ThrowIfNull(&value));
  try {
    KORU_ThrowIfNull(static_cast<int*>(nullptr));
    FAIL() << "no exception";
  } catch (const std::exception& caught) {
    EXPECT_STREQ("Null pointer exception", caught.what());
    EXPECT_NE(nullptr, dynamic_cast<const CNullPointerException*>(&caught));
  }
}

TEST(EventData, GuardedActionsEndOnTheExceptionAndKeepEarlierEffects) {
  // Entry or exit action: -2 after the log line; the steps after the throw
  // do not run.
  std::vector<std::string> steps;
  qflog::Clear();
  eWexStatus status = KORU_GuardedAction([&]() -> eWexStatus {
    steps.push_back("sent");
    KORU_ThrowIfNull(static_cast<CWexHSM*>(nullptr));
    steps.push_back("after");
    return 0;
  });
  EXPECT_EQ(-2, status);
  EXPECT_EQ((std::vector<std::string>{"sent"}), steps);
  EXPECT_EQ(1u, qflog::Count(kNullException));

  // Any std::exception is handled the same way, with its own text.
  EXPECT_EQ(-2, KORU_GuardedAction([]() -> eWexStatus { throw std::runtime_error("disk"); }));
  EXPECT_TRUE(qflog::Contains("[55] : Exception disk"));

  // Without an exception the body's own result passes.
  EXPECT_EQ(7, KORU_GuardedAction([] { return eWexStatus{7}; }));

  // Reaction: a null state after the log line.
  CWexLeafState state("sIdle");
  qflog::Clear();
  CWexState* active = KORU_GuardedReaction([&]() -> CWexState* {
    steps.push_back("posted");
    KORU_ThrowIfNull(static_cast<CWexState*>(nullptr));
    return &state;
  });
  EXPECT_EQ(nullptr, active);
  EXPECT_EQ(1u, qflog::Count(kNullException));
  EXPECT_EQ(&state, KORU_GuardedReaction([&]() -> CWexState* { return &state; }));
}

// ---------------------------------------------------------------------------
// Through the framework's machine: the entry action of the installation
// state reads the resume flag from the payload that caused the transition.

namespace {

enum : uint32_t { evCpyedPackages = 56, evCopiedInLastIgnition = 68, evBack = 100, evFailReaction = 101 };

class CsInstallation : public CWexLeafState {
 public:
  CsInstallation() : CWexLeafState("sInstallation") {}
  eWexStatus WexOnEntry(CEventDataPtr eventData) override {
    return KORU_GuardedAction([&]() -> eWexStatus {
      const CBoolData* resume = KORU_PayloadAs<CBoolData>(eventData);
      resumeFlags.push_back(resume && resume->GetValue() ? 1 : 0);
      return 0;
    });
  }
  std::vector<int> resumeFlags;
};

// A reaction that finds no application handle on its state.
class COnMissingHandle : public CWexInternalTransition {
 public:
  CWexState* WexReaction(CWexState* activeState, CEventDataPtr) override {
    return KORU_GuardedReaction([&]() -> CWexState* {
      CWexState* state = KORU_ThrowIfNull(activeState);
      KORU_ThrowIfNull(state->WexGetAppHandle());
      return state;
    });
  }
};

class CMachine : public CWexHSM {
 public:
  CMachine() : CWexHSM(nullptr) {}
  eWexStatus BuildStateMachine() override {
    eWexStatus st = WexConnect(&root, &idle, 1);
    st |= WexConnect(&root, &installation, 0);
    st |= WexConnect(&idle, evCpyedPackages, &toInstallation, "evCpyedPackages", 0);
    st |= WexConnect(&idle, evCopiedInLastIgnition, &toInstallation, "evCopiedInLastIgnition", 0);
    st |= WexConnect(&installation, evBack, &toIdle, "evBack", 0);
    st |= WexConnect(&idle, evFailReaction, &missingHandle, "evFailReaction", 0);
    st |= WexConnect(&root);
    return st;
  }
  CWexCompositeState root{"sRoot"};
  CWexLeafState idle{"sIdle"};
  CsInstallation installation;
  CWexExternalTransition toInstallation{&installation};
  CWexExternalTransition toIdle{&idle};
  COnMissingHandle missingHandle;
};

}  // namespace

TEST(EventData, InstallationEntryReadsTheResumeFlagOnlyFromABoolPayload) {
  CMachine m;
  ASSERT_EQ(0, m.BuildStateMachine());
  ASSERT_EQ(0, m.WexStart(KORU_MakeEvent<CEventData>(0u)));

  m.WexPostEvent(KORU_MakeEvent<CEventData>(evCpyedPackages));
  m.WexPostEvent(evBack);
  m.WexPostEvent(KORU_MakeEvent<CBoolData>(evCopiedInLastIgnition, true));
  m.WexPostEvent(evBack);
  m.WexPostEvent(KORU_MakeEvent<CBoolData>(evCopiedInLastIgnition, false));
  EXPECT_EQ((std::vector<int>{0, 1, 0}), m.installation.resumeFlags);

  // The machine keeps no payload once its event is handled.
  m.WexPostEvent(evBack);
  qflog::Clear();
  m.WexPostEvent(KORU_MakeEvent<CIntegerData>(evCopiedInLastIgnition, 1, 1));
  EXPECT_EQ(1u, qflog::Count(kDestroyed));
  EXPECT_EQ((std::vector<int>{0, 1, 0, 0}), m.installation.resumeFlags);

  // A reaction that throws ends with a null state; the machine stays where
  // it was and goes on.
  m.WexPostEvent(evBack);
  qflog::Clear();
  m.WexPostEvent(evFailReaction);
  EXPECT_EQ(1u, qflog::Count(kNullException));
  EXPECT_EQ(&m.idle, m.WexGetActiveState());
  m.WexPostEvent(evCpyedPackages);
  EXPECT_EQ(&m.installation, m.WexGetActiveState());
}
