// The HMI request handlers on the framework thread, reached through the
// thread's own routing tables from fake HMI, phone-link and GAL peers: the
// answers and their exact payloads, the persisted automatic-update choice,
// what the manager and the interrogator-log thread are told, and who is
// answered.
#include "manager/koru_hmi_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app_runner.h"
#include "diagnostics/koru_cache.h"
#include "emmc/mmcfg.h"
#include "fake_peer.h"
#include "formats/koru_version_store.h"
#include "koru/koru_ids.h"
#include "koru/koru_types.h"
#include "manager/koru_cu_triggers.h"
#include "platform/koru_globals.h"
#include "platform/koru_persist.h"
#include "service/koru_handler_tables.h"
#include "unit/sim_unit.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_notifications.h"

using testing_support::AppRunner;
using testing_support::FakePeer;
using testing_support::Received;

namespace {

constexpr const char* kProbeSender = "TEST";

// Holds the last probed handler's status. It starts at 12345, which no test here expects from a
// handler, so a probe whose handler never ran cannot pass for a 0 or a -2.
std::atomic<int> g_status{12345};
// Wraps a handler so its return value, which the dispatcher would otherwise keep to itself,
// reaches the test thread. The handler is a template argument because a callback row holds a plain
// function pointer and has no room for captured state.
template <eWexStatus (*F)(HANDLE)>
eWexStatus Probe(HANDLE h) {
  const eWexStatus st = F(h);
  g_status = st;
  return st;
}

// Dispatched only for messages whose sender is kProbeSender, so the same three handlers can be
// reached with their status recorded, next to the production rows attached for the HMI. Init
// passes the row count as a literal 3, which must follow any change here.
const _WexProtocolCallbackHandler kProbeRows[] = {
    {KORU_MSG_AUTO_UPDATE_ON_REQ, Probe<KORU_TurnOnAuomaticUpdateFlag>},
    {KORU_MSG_AUTO_UPDATE_OFF_REQ, Probe<KORU_TurnOffAuomaticUpdateFlag>},
    {KORU_USER_SELECT_CU_START_REQ, Probe<koru_usersel_cu_CB>},
};
// A version request under a sender that is none of the three requesters.
const _WexProtocolCallbackHandler kStrangerRows[] = {
    {KORU_CCPU_VERSION_REQ, KORU_Get_CCPU_VerReq_Handler},
};

// Publications of PersistData seen by the application.
std::vector<std::vector<uint8_t>> g_published;
// Asks for the length first so the copy fits whatever was published. Tests read the list only
// after the application has gone idle, since this runs inside the application.
eWexStatus RecordPublication(HANDLE h) {
  std::vector<uint8_t> data(WexGetMsgLength(h));
  WexGetMsgData(h, data.data(), static_cast<uint32_t>(data.size()));
  g_published.push_back(data);
  return 0;
}

// Creates the persist records before registering their persistence, and subscribes before any
// request can cause a publication. The checks are EXPECT rather than ASSERT because an ASSERT
// returns without a value, which does not compile in a function returning a status.
eWexStatus Init(HANDLE h) {
  KORU_CreatePersistRecords();
  EXPECT_EQ(0, KORURegisterImmediatePersistence(h));
  WexSubscribeNotificationWithCallback(h, KORU_NTFY_IMM_PERSIST_01, RecordPublication);
  EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, KORU_HMI_NAME, KORU_HMIALProtocolMsgHandlers,
                                              KORU_HMIAL_PROTOCOL_ROWS));
  EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, KORU_GAL_NAME, KORU_GALProtocolMsgHandlers, KORU_GAL_PROTOCOL_ROWS));
  EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, KORU_XELWAY_NAME, KORU_XELway_ProtocolMsgHandlers,
                                              KORU_XELWAY_PROTOCOL_ROWS));
  EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, kProbeSender, kProbeRows, 3));
  EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, KORU_MGR_THREAD, kStrangerRows, 1));
  return 0;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Empties every version record before filling the first one. A type other than "Application"
// therefore leaves the table with no application record at all, which the "Map" cases rely on.
void SetApplicationVersion(const std::string& type, const std::string& version) {
  for (auto& r : g_ObjVersionINF) r = KORU_VersionInf();
  g_ObjVersionINF[0].KPN = "68500123AB";
  g_ObjVersionINF[0].Type = type;
  g_ObjVersionINF[0].VersionNumber = version;
}

class HmiHandlers : public ::testing::Test {
 protected:
  // The flags are shared globals, so they are reset before the application starts and cannot carry
  // over from an earlier test. The peers are opened before it too, so their queues exist by the
  // time a handler sends to them.
  void SetUp() override {
    qflog::EnableAllZones();
    ConsUpdt_triggered = 0;
    trigger_CU = 0;
    gusersel_cu_triggered = 0;
    // A marker different from the 0 that the automatic-update-off path writes, so that write can
    // be seen.
    t_UserSelected_CUStatus = 0xAA;
    g_published.clear();
    hmi = std::make_unique<FakePeer>(KORU_HMI_NAME);
    manager = std::make_unique<FakePeer>(KORU_MGR_THREAD);
    dil = std::make_unique<FakePeer>(KORU_DIL_THREAD);
    app = std::make_unique<AppRunner>(Init, KORU_APP_NAME);
    ASSERT_TRUE(app->Started());
  }
  void TearDown() override {
    // Stops the application while the peers still exist; only then is the version table cleared,
    // so no handler can be reading it.
    app.reset();
    for (auto& r : g_ObjVersionINF) r = KORU_VersionInf();
  }

  // `from` sends `cmd` (no data); returns once it is handled and what the
  // application sent has reached the peers.
  void Request(FakePeer& from, uint32_t cmd) {
    ASSERT_EQ(0, from.Send(KORU_APP_NAME, cmd));
    SettleAll();
  }
  // The same under the probe sender; returns the handler's status.
  int Probe(uint32_t cmd) {
    // Reset before each send, so a status left by the previous probe is never returned as this
    // one's. The answers still go to the HMI peer although the sender is the probe.
    g_status = 12345;
    HANDLE s = McOpenSender(KORU_APP_NAME);
    EXPECT_NE(nullptr, s);
    EXPECT_EQ(0, McSend(s, kProbeSender, cmd, 0, nullptr));
    McClose(s);
    SettleAll();
    return g_status.load();
  }
  // Order matters: the application must be idle first, since a fence placed earlier could overtake
  // messages it has yet to send. Peers a test has reset are null and are skipped. A failed ASSERT
  // here leaves only this helper, and the calling test carries on.
  void SettleAll() {
    ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
    for (FakePeer* p : {hmi.get(), manager.get(), dil.get()})
      if (p) Settle(*p);
  }
  static void Settle(FakePeer& peer) { ASSERT_TRUE(peer.Fence()); }
  // What the application sent to `peer`.
  static std::vector<Received> Sent(const FakePeer& peer) { return peer.Messages(); }
  static std::vector<uint32_t> Cmds(const FakePeer& peer) {
    std::vector<uint32_t> out;
    for (const auto& m : Sent(peer)) out.push_back(m.cmd);
    return out;
  }
  // Copies the flag out of the raw bytes, so the buffer needs no alignment for PersistData. A
  // missing publication makes at() throw instead of reading stray memory.
  static uint32_t PublishedFlag(size_t i) {
    uint32_t v = 0;
    memcpy(&v, g_published.at(i).data() + offsetof(PersistData, automatic_update_flag), sizeof(v));
    return v;
  }

  std::unique_ptr<FakePeer> hmi, manager, dil;
  std::unique_ptr<AppRunner> app;
};

// ---------------------------------------------------------------------------
// User-selected consumer update.

TEST_F(HmiHandlers, UserSelectedStartAcknowledgesAndAsksForTheLogEveryTime) {
  // The second request arrives with both flags already set. It must still produce its own
  // acknowledgement, manager message and log request, hence the counts of two below.
  Request(*hmi, KORU_USER_SELECT_CU_START_REQ);
  Request(*hmi, KORU_USER_SELECT_CU_START_REQ);

  EXPECT_EQ(1, ConsUpdt_triggered);
  EXPECT_EQ(1, gusersel_cu_triggered);
  const auto acks = Sent(*hmi);
  ASSERT_EQ(2u, acks.size());
  for (const auto& m : acks) {
    EXPECT_EQ(KORU_USER_SELECT_CU_START_ACK, m.cmd);
    EXPECT_EQ(KORU_APP_NAME, m.source);
    EXPECT_TRUE(m.data.empty());
  }
  EXPECT_EQ((std::vector<uint32_t>{EKORU_ManagerUserSelCU_Triggered, EKORU_ManagerUserSelCU_Triggered}),
            Cmds(*manager));
  const auto requests = Sent(*dil);
  ASSERT_EQ(2u, requests.size());
  for (const auto& m : requests) {
    EXPECT_EQ(KORU_DIL_REQUEST, m.cmd);
    EXPECT_EQ(KORU_APP_NAME, m.source);
    // The explicit length keeps the three zero bytes; without it the string would end after the
    // first byte. The automatic trigger sends four zero bytes instead, so this payload tells the
    // two kinds of request apart.
    EXPECT_EQ(Bytes(std::string("\x01\x00\x00\x00", 4)), m.data);
  }
  EXPECT_TRUE(qflog::Contains("SWHOOK:: User has requested for SW update"));
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Success in Sending request for DIL creation from [ekoru_user_sel_cu_dil_req]"));
}

TEST_F(HmiHandlers, UserSelectedStartReportsAFailedLogRequest) {
  EXPECT_EQ(0, Probe(KORU_USER_SELECT_CU_START_REQ));
  dil.reset();  // the interrogator-log thread's queue is gone
  EXPECT_EQ(-2, Probe(KORU_USER_SELECT_CU_START_REQ));
  // The counts include the first, successful probe. The failed log request changes the returned
  // status but withholds neither the acknowledgement nor the manager message.
  EXPECT_EQ(2u, hmi->Count(KORU_USER_SELECT_CU_START_ACK));
  EXPECT_EQ(2u, manager->Count(EKORU_ManagerUserSelCU_Triggered));
  EXPECT_EQ(1, gusersel_cu_triggered);
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Error in Sending request for DIL creation from [ekoru_user_sel_cu_dil_req]"));
}

// ---------------------------------------------------------------------------
// Automatic update on and off.

TEST_F(HmiHandlers, AutomaticUpdateOnPersistsAndStartsAWaitingTriggerEveryTime) {
  struct Case {
    const char* name;
    uint8_t triggerCU;
  };
  // With trigger_CU at 0 the request only stores the choice and acknowledges it. With 1 it also
  // sets ConsUpdt_triggered and notifies the manager and the log thread. Both cases share one
  // running application, so flags, publications and peer messages are reset by hand.
  for (const Case& c : {Case{"no criterion met", 0}, Case{"criterion met while off", 1}}) {
    SCOPED_TRACE(c.name);
    trigger_CU = c.triggerCU;
    ConsUpdt_triggered = 0;
    Obj_PersistData->automatic_update_flag = 0;
    g_published.clear();
    hmi->Clear();
    manager->Clear();
    dil->Clear();
    // The second pass asks for a value that is already stored; it is still published, acknowledged
    // and, where a trigger waits, started again.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(0, Probe(KORU_MSG_AUTO_UPDATE_ON_REQ));
    }
    EXPECT_EQ(1u, Obj_PersistData->automatic_update_flag);
    ASSERT_EQ(2u, g_published.size());
    EXPECT_EQ(sizeof(PersistData), g_published[0].size());
    EXPECT_EQ(1u, PublishedFlag(0));
    EXPECT_EQ((std::vector<uint32_t>{KORU_MSG_AUTO_UPDATE_ON_ACK, KORU_MSG_AUTO_UPDATE_ON_ACK}), Cmds(*hmi));
    for (const auto& m : Sent(*hmi)) EXPECT_TRUE(m.data.empty());
    EXPECT_EQ(c.triggerCU, trigger_CU);  // never cleared here
    EXPECT_EQ(c.triggerCU, ConsUpdt_triggered);
    if (c.triggerCU) {
      EXPECT_EQ((std::vector<uint32_t>{EKORU_ManagerCU_Triggered, EKORU_ManagerCU_Triggered}), Cmds(*manager));
      const auto requests = Sent(*dil);
      ASSERT_EQ(2u, requests.size());
      for (const auto& m : requests) EXPECT_EQ(Bytes(std::string(4, '\0')), m.data);
    } else {
      EXPECT_TRUE(Sent(*manager).empty());
      EXPECT_TRUE(Sent(*dil).empty());
    }
  }
  EXPECT_TRUE(qflog::Contains("Automatic update is ON.Hence Trigerring CU"));
}

TEST_F(HmiHandlers, AutomaticUpdateOffClearsTheUpdateAndEndsAPendingUserSelection) {
  struct Case {
    const char* name;
    uint8_t userSelected;
    std::vector<uint32_t> toHmi;
  };
  // The lists give the expected order as well as the content: progress, then the acknowledgement,
  // then the user-selection result only when such an update was pending.
  const std::vector<Case> cases = {
      {"no user-selected update", 0, {KORU_MSG_CU_PROGRESS, KORU_MSG_AUTO_UPDATE_OFF_ACK}},
      {"user-selected update pending", 1,
       {KORU_MSG_CU_PROGRESS, KORU_MSG_AUTO_UPDATE_OFF_ACK, KORU_USER_SELECT_CU_START_RES}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gusersel_cu_triggered = c.userSelected;
    ConsUpdt_triggered = 1;
    t_UserSelected_CUStatus = 0xAA;
    Obj_PersistData->automatic_update_flag = 1;
    g_published.clear();
    hmi->Clear();
    manager->Clear();
    EXPECT_EQ(0, Probe(KORU_MSG_AUTO_UPDATE_OFF_REQ));

    EXPECT_EQ(0u, Obj_PersistData->automatic_update_flag);
    ASSERT_EQ(1u, g_published.size());
    EXPECT_EQ(0u, PublishedFlag(0));
    EXPECT_EQ(0, ConsUpdt_triggered);
    EXPECT_EQ(c.userSelected, gusersel_cu_triggered);  // keeps its value
    EXPECT_EQ(c.toHmi, Cmds(*hmi));
    const auto toHmi = Sent(*hmi);
    // Progress carries the single byte 100, the acknowledgement carries nothing, and the result
    // checked below carries the single byte 0.
    EXPECT_EQ(std::vector<uint8_t>{100}, toHmi[0].data);
    EXPECT_TRUE(toHmi[1].data.empty());
    if (c.userSelected) {
      EXPECT_EQ(std::vector<uint8_t>{0}, toHmi[2].data);
      EXPECT_EQ(0, t_UserSelected_CUStatus);
    }
    const auto toManager = Sent(*manager);
    ASSERT_EQ(1u, toManager.size());
    EXPECT_EQ(EKORU_Manager_AutoUpdateTurnedOFF, toManager[0].cmd);
    EXPECT_EQ(KORU_APP_NAME, toManager[0].source);
    EXPECT_TRUE(toManager[0].data.empty());
  }
  EXPECT_TRUE(qflog::Contains("Success: Send EKORU_Manager_AutoUpdateTurnedOFF message to KORU manager Thread"));
}

TEST_F(HmiHandlers, AutomaticUpdateOffWithoutTheManagerStillAnswersTheHmi) {
  // Removing the peer makes the send to the manager fail. That failure is only logged; the HMI
  // still gets its acknowledgement.
  manager.reset();
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  ASSERT_EQ(0, hmi->Send(KORU_APP_NAME, KORU_MSG_AUTO_UPDATE_OFF_REQ));
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  Settle(*hmi);
  EXPECT_EQ(1u, hmi->Count(KORU_MSG_AUTO_UPDATE_OFF_ACK));
  EXPECT_TRUE(qflog::Contains("Error: Send EKORU_Manager_AutoUpdateTurnedOFF message to KORU manager Threads"));
}

TEST_F(HmiHandlers, AutomaticUpdateRequestsWithoutTheProgressRecordChangeNothing) {
  PersistData* saved = Obj_PersistData;
  Obj_PersistData = nullptr;
  // All three flags are set so that a handler going on without the record would show itself: the
  // on request would message the manager and the log thread, and the off request would clear
  // ConsUpdt_triggered.
  trigger_CU = 1;
  gusersel_cu_triggered = 1;
  ConsUpdt_triggered = 1;
  EXPECT_EQ(-2, Probe(KORU_MSG_AUTO_UPDATE_ON_REQ));
  EXPECT_EQ(-2, Probe(KORU_MSG_AUTO_UPDATE_OFF_REQ));
  // Put back only after both probes have settled, and before the fixture stops the application.
  Obj_PersistData = saved;
  EXPECT_TRUE(g_published.empty());
  EXPECT_TRUE(Sent(*hmi).empty());
  EXPECT_TRUE(Sent(*manager).empty());
  EXPECT_TRUE(Sent(*dil).empty());
  EXPECT_EQ(1, ConsUpdt_triggered);
}

// ---------------------------------------------------------------------------
// The new-software screen need not be shown.

TEST_F(HmiHandlers, NoDisplayClearsTheImageUpdateFlagAndReportsActivationZero) {
  // Starts from a different stored value, so the later NOT_PENDING can only come from the request.
  ASSERT_EQ(0, mmc_set_image_update(IMG_UPDATE_SWITCHED));
  Request(*hmi, KORU_MSG_ZELL_ACTIVATED_NO_DISPLAY);
  EXPECT_EQ(IMG_UPDATE_NOT_PENDING, mmc_get_image_update());
  const auto sent = Sent(*hmi);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(KORU_MSG_ZELL_ACTIVATED, sent[0].cmd);
  EXPECT_EQ(std::vector<uint8_t>{0}, sent[0].data);
  EXPECT_TRUE(qflog::Contains("Success in updating flag for IMG_UPDATE_NOT_PENDING"));
  EXPECT_TRUE(qflog::Contains("HMI Display for ZELL update is selected, No need to display System Updated"));
}

TEST_F(HmiHandlers, NoDisplayWithAFailingFlagWriteStillReportsActivationZero) {
  // A directory in place of the eMMC state makes every write fail.
  const std::string state = unit::StatePath("emmc.cfg");
  // The file has to go first because mkdir fails on an existing path. The write tried below proves
  // that the obstacle works before the handler meets it.
  unlink(state.c_str());
  ASSERT_EQ(0, mkdir(state.c_str(), 0755));
  ASSERT_NE(0, mmc_set_image_update(IMG_UPDATE_NOT_PENDING));
  Request(*hmi, KORU_MSG_ZELL_ACTIVATED_NO_DISPLAY);
  const auto sent = Sent(*hmi);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(KORU_MSG_ZELL_ACTIVATED, sent[0].cmd);
  EXPECT_EQ(std::vector<uint8_t>{0}, sent[0].data);
  EXPECT_TRUE(qflog::Contains("Error in updating flag for IMG_UPDATE_NOT_PENDING"));
  // Removes the directory so that later tests can write the state file again.
  rmdir(state.c_str());
}

// ---------------------------------------------------------------------------
// Software details.

TEST_F(HmiHandlers, SoftwareDetailsReportThePresenceAndPathOfTheFile) {
  Request(*hmi, KORU_MSG_SW_DETAILS_REQ);  // absent
  mkdir("/fs/rwdata/.Version", 0755);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next request looks for it.
  std::ofstream(KORU_SW_DETAILS_FILE) << "details\n";
  Request(*hmi, KORU_MSG_SW_DETAILS_REQ);  // present

  const auto sent = Sent(*hmi);
  ASSERT_EQ(2u, sent.size());
  for (const auto& m : sent) {
    EXPECT_EQ(KORU_MSG_SW_DETAILS_RES, m.cmd);
    ASSERT_EQ(201u, m.data.size());
  }
  EXPECT_EQ(std::vector<uint8_t>(201, 0), sent[0].data);
  std::vector<uint8_t> present(201, 0);
  // The answer is one presence byte followed by a 200-byte path field. The path has 42 characters
  // and fills bytes 1 to 42; bytes 43 to 200 must be zero. When the file is absent the path is
  // left out too, so all 201 bytes are zero.
  present[0] = 1;
  const std::string path = "/fs/rwdata/.Version/KORU_UpdateDetails.txt";
  memcpy(present.data() + 1, path.data(), path.size());
  EXPECT_EQ(present, sent[1].data);
  EXPECT_TRUE(qflog::Contains("File /fs/rwdata/.Version/KORU_UpdateDetails.txt is not present"));
}

// ---------------------------------------------------------------------------
// Software version and about.

TEST_F(HmiHandlers, VersionIsTheApplicationVersionAfterItsFirstUnderscoreWithoutNul) {
  struct Case {
    const char* type;
    std::string version;
    std::string sent;
  };
  // The prefix is removed before the text is cut to 29 characters: 40 sevens remain after "Rel_"
  // and 29 are sent. Cutting first would leave only 25.
  const std::string forty = "Rel_" + std::string(40, '7');
  const std::vector<Case> cases = {
      {"Application", "Rel_12.3", "12.3"},
      {"Application", "12.3", "12.3"},
      {"Application", "A_B_C", "B_C"},
      {"Application", forty, std::string(29, '7')},
      {"Application", std::string(40, 'x'), std::string(29, 'x')},
      {"Map", "Rel_12.3", ""},  // no Application record
  };
  for (const Case& c : cases) {
    SetApplicationVersion(c.type, c.version);
    hmi->Clear();
    Request(*hmi, KORU_CCPU_VERSION_REQ);
    const auto sent = Sent(*hmi);
    // A missing application record still gets exactly one answer, with an empty payload.
    ASSERT_EQ(1u, sent.size()) << c.version;
    EXPECT_EQ(KORU_CCPU_VERSION_RES, sent[0].cmd);
    EXPECT_EQ(KORU_APP_NAME, sent[0].source);
    EXPECT_EQ(Bytes(c.sent), sent[0].data) << c.type << " " << c.version;
  }
}

TEST_F(HmiHandlers, VersionIsAnsweredToEachOfTheThreeRequestersOnly) {
  FakePeer xelway(KORU_XELWAY_NAME), gal(KORU_GAL_NAME), wifi(KORU_WIFI_NAME);
  SetApplicationVersion("Application", "Rel_4.5.6");
  struct Case {
    FakePeer* from;
    bool answered;
  };
  // The last two senders go unanswered for different reasons. Init attaches no row for the Wi-Fi
  // name, while the manager has a row leading to the handler, which then declines by the sender's
  // name.
  const std::vector<Case> cases = {
      {hmi.get(), true}, {&xelway, true}, {&gal, true}, {&wifi, false}, {manager.get(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from->Name());
    for (FakePeer* p : {hmi.get(), &xelway, &gal, &wifi, manager.get()}) p->Clear();
    Request(*c.from, KORU_CCPU_VERSION_REQ);
    // Request settles only the fixture's own peers, so the three local ones need their own fence
    // before their messages are counted.
    for (FakePeer* p : {&xelway, &gal, &wifi}) Settle(*p);
    for (FakePeer* p : {hmi.get(), &xelway, &gal, &wifi, manager.get()}) {
      const bool expected = c.answered && p == c.from;
      EXPECT_EQ(expected ? 1u : 0u, p->Count(KORU_CCPU_VERSION_RES)) << p->Name();
      if (expected) {
        EXPECT_EQ(Bytes(std::string("4.5.6")), p->MessagesWith(KORU_CCPU_VERSION_RES)[0].data);
        EXPECT_EQ(KORU_APP_NAME, p->MessagesWith(KORU_CCPU_VERSION_RES)[0].source);
      }
    }
  }
  // The manager's name reaches the handler through its own row, which the
  // handler does not answer.
  EXPECT_TRUE(qflog::Contains("Request from KoruMgrThread is not answered"));
}

TEST_F(HmiHandlers, AboutSplitsTheOsVersionAtItsLastDot) {
  struct Case {
    const char* type;
    std::string version;
    std::string wantVersion, wantBuild;
  };
  // The prefix up to the underscore goes first, then the last dot divides the rest: "Rel_1.2.345"
  // becomes "1.2.345", then "1.2" and "345". Without a dot the whole text fills both fields, and a
  // dot at either end leaves the field on that side empty.
  const std::vector<Case> cases = {
      {"Application", "Rel_1.2.345", "1.2", "345"},
      {"Application", "12345", "12345", "12345"},
      {"Application", "R_1.", "1", ""},
      {"Application", "R_.7", "", "7"},
      {"Map", "Rel_1.2.345", "", ""},  // no record and no fallback file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.type);
    SetApplicationVersion(c.type, c.version);
    hmi->Clear();
    Request(*hmi, KORU_CCPU_ABOUT_REQ);
    const auto sent = Sent(*hmi);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(KORU_CCPU_ABOUT_RES, sent[0].cmd);
    // Two fields of 31 bytes each, the version at offset 0 and the build at 31. Comparing all 62
    // bytes also checks that the unused tail of each field is zero.
    std::vector<uint8_t> want(62, 0);
    memcpy(want.data(), c.wantVersion.data(), c.wantVersion.size());
    memcpy(want.data() + 31, c.wantBuild.data(), c.wantBuild.size());
    EXPECT_EQ(want, sent[0].data);
  }
  EXPECT_TRUE(qflog::Contains("Details @ About ZELL version: 1.2, build: 345"));
  EXPECT_TRUE(qflog::Contains("APP OS VERSION is not available"));
}

// Needs no running application, so it calls the function directly on the test thread. With no user
// selection pending, ConsUpdt_triggered stays at 1; with one pending, both flags drop to 0. The
// automatic-update-off request differs in that it leaves gusersel_cu_triggered as it was.
TEST(HmiUserSelection, ClearingEndsOnlyAPendingUserSelectedUpdate) {
  gusersel_cu_triggered = 0;
  ConsUpdt_triggered = 1;
  koru_clear_usersel_cu_trigger();
  EXPECT_EQ(1, ConsUpdt_triggered);
  gusersel_cu_triggered = 1;
  koru_clear_usersel_cu_trigger();
  EXPECT_EQ(0, gusersel_cu_triggered);
  EXPECT_EQ(0, ConsUpdt_triggered);
}

}  // namespace
