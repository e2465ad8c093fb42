// The framework's state machine: default child at start, run to completion
// within the triggering message, discarded events, exit before entry with
// the payload, event rows of the dispatcher.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "app_runner.h"
#include "fake_peer.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_hsm.h"

using testing_support::AppRunner;
using testing_support::FakePeer;

namespace {

enum : uint32_t { evGoB = 1, evInB = 2, evAfter = 3, evBack = 4, evNoRow = 99 };

std::vector<std::string> g_log;

class CValueData : public CEventData {
 public:
  CValueData(uint32_t id, int v) : CEventData(id), value(v) {}
  int value;
};

std::string Payload(const CEventDataPtr& e) {
  if (!e) return "null";
  std::string s = std::to_string(e->GetEventId());
  if (auto* v = dynamic_cast<CValueData*>(e.get())) s += "/" + std::to_string(v->value);
  return s;
}

class CsLeaf : public CWexLeafState {
 public:
  CsLeaf(const std::string& name, uint32_t postOnEntry = 0) : CWexLeafState(name), m_post(postOnEntry) {}
  eWexStatus WexOnEntry(CEventDataPtr e) override {
    g_log.push_back("entry " + WexGetName() + " " + Payload(e));
    if (m_post) WexPostEvent(m_post);
    g_log.push_back("entry done " + WexGetName());
    return 0;
  }
  eWexStatus WexOnExit(CEventDataPtr e) override {
    g_log.push_back("exit " + WexGetName() + " " + Payload(e));
    return 0;
  }

 private:
  uint32_t m_post;
};

class CsRootState : public CWexCompositeState {
 public:
  CsRootState() : CWexCompositeState("sRoot") {}
  eWexStatus WexOnEntry(CEventDataPtr e) override {
    g_log.push_back("entry sRoot " + Payload(e));
    return 0;
  }
};

// Reads the data of the message being dispatched, posts a follow-up event
// and records that the follow-up waits until it has returned.
class COnInB : public CWexInternalTransition {
 public:
  CWexState* WexReaction(CWexState* active, CEventDataPtr e) override {
    HANDLE h = active->WexGetAppHandle();
    uint32_t word = 0;
    std::string msg = "no message";
    if (h && WexGetMsgLength(h) == 4 && WexGetMsgData(h, &word, 4) == 0) msg = "msg " + std::to_string(word);
    g_log.push_back("reaction in " + active->WexGetName() + " " + Payload(e) + " " + msg);
    active->WexPostEvent(evAfter);
    g_log.push_back("reaction done");
    return active;
  }
};

class COnAfter : public CWexInternalTransition {
 public:
  CWexState* WexReaction(CWexState* active, CEventDataPtr e) override {
    g_log.push_back("after in " + active->WexGetName() + " " + Payload(e));
    return active;
  }
};

class CTestMachine : public CWexHSM {
 public:
  explicit CTestMachine(HANDLE h) : CWexHSM(h) {}
  eWexStatus BuildStateMachine() override {
    EXPECT_EQ(0, WexConnect(&root, &a, 1));
    EXPECT_EQ(0, WexConnect(&root, &a, 0));  // a second connection keeps the default
    EXPECT_EQ(0, WexConnect(&root, &b, 0));
    EXPECT_EQ(0, WexConnect(&a, evGoB, &toB, "evGoB", 0));
    EXPECT_EQ(0, WexConnect(&b, evInB, &inB, "evInB", 0));
    EXPECT_EQ(0, WexConnect(&b, evAfter, &after, "evAfter", 0));
    EXPECT_EQ(0, WexConnect(&b, evBack, &toA, "evBack", 0));
    EXPECT_EQ(0, WexConnect(&root));
    return WexPrintAllStates();
  }
  CsRootState root;
  CsLeaf a{"sA"};
  CsLeaf b{"sB", evInB};  // its entry posts evInB
  CWexExternalTransition toB{&b};
  CWexExternalTransition toA{&a};
  COnInB inB;
  COnAfter after;
};

}  // namespace

TEST(StateMachine, StartsInDefaultChildAndRunsChainsToCompletion) {
  g_log.clear();
  CTestMachine m(nullptr);
  ASSERT_EQ(0, m.BuildStateMachine());
  EXPECT_EQ(nullptr, m.WexGetActiveState());
  ASSERT_EQ(0, m.WexStart(boost::make_shared<CEventData>(0)));
  EXPECT_EQ(&m.a, m.WexGetActiveState());
  EXPECT_EQ((std::vector<std::string>{"entry sRoot 0", "entry sA 0", "entry done sA"}), g_log);

  // An event without a row in the active state is discarded.
  g_log.clear();
  EXPECT_EQ(0, m.WexPostEvent(evNoRow));
  EXPECT_EQ(0, m.WexPostEvent(evInB));  // has a row in sB only
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(&m.a, m.WexGetActiveState());

  // Exit before entry, both with the event's payload; the event posted by
  // the entry runs after the entry returned, and the reaction's own event
  // after the reaction returned.
  EXPECT_EQ(0, m.WexPostEvent(boost::make_shared<CValueData>(evGoB, 5)));
  EXPECT_EQ(&m.b, m.WexGetActiveState());
  EXPECT_EQ((std::vector<std::string>{"exit sA 1/5", "entry sB 1/5", "entry done sB",
                                      "reaction in sB 2 no message", "reaction done", "after in sB 3"}),
            g_log);
  EXPECT_TRUE(qflog::Contains("CEventData parameterized constructor"));
  EXPECT_TRUE(qflog::Contains("CEventData destructor"));
}

TEST(StateMachine, SelfTransitionExitsAndReenters) {
  g_log.clear();
  CTestMachine m(nullptr);
  ASSERT_EQ(0, m.BuildStateMachine());
  CWexExternalTransition self(&m.a);
  ASSERT_EQ(0, m.WexConnect(&m.a, 7, &self, "evSelf", 0));
  ASSERT_EQ(0, m.WexStart(boost::make_shared<CEventData>(0)));
  g_log.clear();
  m.WexPostEvent(7);
  EXPECT_EQ((std::vector<std::string>{"exit sA 7", "entry sA 7", "entry done sA"}), g_log);
  // A child connected to a second parent is refused.
  CWexCompositeState other("sOther");
  EXPECT_NE(0, m.WexConnect(&other, &m.a, 0));
}

// ---------------------------------------------------------------------------
// On a framework thread, driven by messages through event rows.

namespace {
CTestMachine* g_machine = nullptr;
std::string g_stateAtNextMessage;

eWexStatus NextMessage(HANDLE h) {
  CWexHSM* m = WexGetStateMachine(h);
  g_stateAtNextMessage = m && m->WexGetActiveState() ? m->WexGetActiveState()->WexGetName() : "none";
  g_log.push_back("next message");
  return 0;
}

const _WexProtocolEvent kEvents[] = {{0x10, evGoB}, {0x12, evBack}};

eWexStatus InitMachine(HANDLE h) {
  g_machine = new CTestMachine(h);
  EXPECT_EQ(0, g_machine->BuildStateMachine());
  EXPECT_EQ(0, WexSetStateMachine(h, g_machine));
  EXPECT_EQ(0, WexAttachHSMEventsToDispatcher(h, "PEER", kEvents, 2, nullptr));
  EXPECT_EQ(0, WexAttachCallbackToDispatcher(h, "PEER", 0x11, NextMessage));
  return g_machine->WexStart(boost::make_shared<CEventData>(0));
}
}  // namespace

TEST(StateMachine, EventRowsRunTheWholeChainWithinTheTriggeringMessage) {
  g_log.clear();
  AppRunner app(InitMachine);
  FakePeer peer("PEER");
  EXPECT_EQ(g_machine, WexGetStateMachine(app.Handle()));
  g_log.clear();
  uint32_t word = 0xC0DE;
  ASSERT_EQ(0, peer.Send("TEST_APP", 0x10, &word, 4));
  ASSERT_EQ(0, peer.Send("TEST_APP", 0x11));
  ASSERT_TRUE(app.Idle());
  EXPECT_EQ("sB", g_stateAtNextMessage);
  EXPECT_EQ((std::vector<std::string>{"exit sA 1", "entry sB 1", "entry done sB",
                                      "reaction in sB 2 msg 49374", "reaction done", "after in sB 3",
                                      "next message"}),
            g_log);

  // An event posted from another thread is handled on the machine's thread.
  g_log.clear();
  ASSERT_EQ(0, g_machine->WexPostEvent(evBack));
  ASSERT_TRUE(app.Idle());
  EXPECT_EQ(&g_machine->a, g_machine->WexGetActiveState());
  EXPECT_EQ((std::vector<std::string>{"exit sB 4", "entry sA 4", "entry done sA"}), g_log);

  // Detaching the sender takes its event rows with its callback rows.
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) { EXPECT_EQ(0, WexDetachServiceFromDispatcher(h, "PEER")); }));
  g_log.clear();
  ASSERT_EQ(0, peer.Send("TEST_APP", 0x10, &word, 4));
  ASSERT_TRUE(app.Idle());
  EXPECT_EQ(&g_machine->a, g_machine->WexGetActiveState());
  EXPECT_TRUE(g_log.empty());
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) {
    EXPECT_EQ(eWexStatusNotFound, WexDetachServiceFromDispatcher(h, "PEER"));
  }));
  app.Stop();
  delete g_machine;
  g_machine = nullptr;
}
