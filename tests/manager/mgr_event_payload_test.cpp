// An action reads the message its event carries, not the message the
// dispatcher holds when the action runs: an event raised by a message and
// handled only after another message was dispatched still brings that
// message's bytes.
#include <boost/make_shared.hpp>

#include "mgr_scenario_fixture.h"

#include "manager/koru_mgr_files.h"

using namespace mgr_testing;
using namespace koru_mgr_files;

namespace {
// Stands in for the manager's state machine while a message is dispatched,
// keeping the events its row posts.
class EventHolder : public CWexHSM {
 public:
  explicit EventHolder(HANDLE hApp) : CWexHSM(hApp), m_root("root"), m_leaf("leaf"), m_keep(this) {}
  eWexStatus BuildStateMachine() override {
    WexConnect(&m_root, &m_leaf, 1);
    for (uint32_t e : kKoruMgrEvents) WexConnect(&m_leaf, e, &m_keep, KORU_MgrEventName(e), 0);
    return WexConnect(&m_root);
  }
  std::vector<CEventDataPtr> events;

 private:
  struct Keep : CWexInternalTransition {
    explicit Keep(EventHolder* h) : holder(h) {}
    CWexState* WexReaction(CWexState* s, CEventDataPtr e) override {
      holder->events.push_back(e);
      return s;
    }
    EventHolder* holder;
  };
  CWexCompositeState m_root;
  CWexLeafState m_leaf;
  Keep m_keep;
};

class ManagerEventPayload : public ManagerScenario {
 protected:
  // Sends the message while its events are held, then hands them to the
  // manager from a later dispatch (which carries no message bytes).
  void SendHeldThenHandle(const char* sender, uint32_t cmd, const std::vector<uint8_t>& data) {
    std::unique_ptr<EventHolder> holder;
    ASSERT_TRUE(OnManager([&](HANDLE h, TORPAL_Mgr&) {
      holder.reset(new EventHolder(h));
      ASSERT_EQ(0, holder->BuildStateMachine());
      holder->WexStart(boost::make_shared<CEventData>(evStart));
      WexSetStateMachine(h, holder.get());
    }));
    Send(sender, cmd, data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(OnManager([&](HANDLE h, TORPAL_Mgr& mgr) {
      WexSetStateMachine(h, &mgr);
      ASSERT_EQ(1u, holder->events.size());
      EXPECT_EQ(0u, WexGetMsgLength(h));
      EXPECT_EQ(eWexStatusOK, mgr.WexPostEvent(holder->events[0]));
    }));
    ASSERT_TRUE(wexhost::WaitIdle(KORU_MGR_THREAD));
  }
};

std::vector<uint8_t> Bytes(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}

enum class Road { kNoUpdate, kRelease, kInstallFail };
struct Case {
  const char* name;
  Road road;
  const char* sender;
  uint32_t cmd;
  std::vector<uint8_t> data;
  Trace expected;  // after the message's own line
  const char* state;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const KORU_DownloadRequest kAnswer{KORU_UPDATE_USB, 6};
const KORU_ErrorInfo kFailure{14, KORU_PHASE_INSTALLATION, KORU_UPDATE_USB};

class ManagerEventPayloadRoad : public ManagerEventPayload, public ::testing::WithParamInterface<Case> {
 protected:
  // Brings the machine to the state whose action the message's event enters.
  void Reach(Road road) {
    switch (road) {
      case Road::kNoUpdate: {
        const uint8_t log[2] = {ekoru_user_sel_cu_dil_req, 1};
        Send(KORU_DIL_THREAD, KORU_DIL_RESPONSE, log, sizeof(log));
        WriteFile(kCuBom, "[ZELLMk]\n");
        Send(KORU_APP_NAME, EKORU_ManagerCU_Triggered);
        SendRecord(KORU_APP_NAME, EKORU_Manager_MediumConnected, kWifi);
        break;
      }
      case Road::kRelease:
        SendRecord(KORU_USB_INSERT_THREAD, EKORU_Manager_MediumConnected, kUsb);
        break;
      case Road::kInstallFail:
        SendRecord(KORU_USB_INSERT_THREAD, EKORU_Manager_MediumConnected, kUsb);
        Send(KORU_INSTALL_THREAD, EKORU_Manager_DownloadSuccess);
        break;
    }
  }
};
}  // namespace

// The user's byte of 0x713 still answers the user's request, the request of
// 0x71C still repeats the USB copy, and the record of 0x710 still reaches
// the error state and the HMI.
TEST_P(ManagerEventPayloadRoad, AnActionHandledAfterAnotherDispatchReadsItsOwnMessage) {
  const Case& c = GetParam();
  StartManager();
  Reach(c.road);
  Step();
  SendHeldThenHandle(c.sender, c.cmd, c.data);
  Trace expected{fakes::MessageTrace::Line({KORU_MGR_THREAD, c.sender, c.cmd, c.data})};
  expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  EXPECT_EQ(expected, Step());
  EXPECT_EQ(c.state, State());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ManagerEventPayloadRoad,
    ::testing::Values(
        Case{"NoUpdateOfAUsersRequest", Road::kNoUpdate, KORU_WIFI_CU_THREAD, EKORU_Manager_NoSWUpdateAvailable, {1},
             {"USBUPDT_MID > HMI_MID 0x8503 [1]"}, "sIdle"},
        Case{"ReleaseAnswerOfAUsbCopy", Road::kRelease, KORU_INSTALL_THREAD,
             EKORU_Manager_ResourceReleaseResponse_Go_to_Download, Bytes(&kAnswer, sizeof(kAnswer)),
             {"KoruMgrThread > InstallThread 0x70B {0,6}"}, "sDownload"},
        Case{"FailedInstallation", Road::kInstallFail, KORU_INSTALL_THREAD, EKORU_Manager_InstallFail,
             Bytes(&kFailure, sizeof(kFailure)),
             {"USBUPDT_MID > HMI_MID 0xB9 (200 bytes)", "USBUPDT_MID > HMI_MID 0xBA"},
             "sIdle"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
