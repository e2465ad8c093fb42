// The WiFi-service client on the framework thread against the scripted
// WiFi service: the provisioning join that diagnostic command 146 starts,
// the key setting, the connected and disconnected notices to the manager,
// and the reboot requests on connection faults.
#include "network/koru_wifi_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "koru/koru_paths.h"
#include "network/koru_network_handlers.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_identity.h"
#include "service/koru_handler_tables.h"
#include "service/koru_service_hooks.h"
#include "wex/wex_notifications.h"
#include "wifi_test_support.h"

using wifitest::Received;

namespace {

// 64 hexadecimal digits in both lower and upper case, so a key whose case was changed on its way
// to the request would not compare equal.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Sets up what the client needs on the framework thread: the diagnostic table that brings in
// command 146, and the two WiFi notices. It uses EXPECT because ASSERT returns without a value and
// cannot stand in a function that returns one.
eWexStatus InitClient(HANDLE h) {
  wifitest::InitRecords(h);
  EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, KORU_DIAG_SERVICE_NAME, KORU_DiagProtocolMsgHandlers,
                                              KORU_DIAG_PROTOCOL_ROWS));
  EXPECT_EQ(0, WexSubscribeNotificationWithCallback(h, "WifiSrv/Connected", KORU_WIFIConnected));
  EXPECT_EQ(0, WexSubscribeNotificationWithCallback(h, "WifiSrv/Disconnected", OnWiFiDisconnected));
  return 0;
}

// Tests act through the fake services (a notice, a diagnostic command, a fault) and then look at
// what the client sent to the WiFi service, the manager or the power manager. Each test starts
// unprovisioned and with a valid key file.
class WifiClientTest : public wifitest::WifiFixture {
 protected:
  CbFuncPtr Init() const override { return InitClient; }
  void SetUp() override {
    KORU_RegisterServiceHooks();
    WifiFixture::SetUp();
    // The newline is part of the file but not of the key: the connect request is expected to carry
    // the 64 digits alone.
    WriteKey(kKey + "\n");
    ASSERT_EQ(0, KORU_Set_ProvState(0));
  }
  static void WriteKey(const std::string& text) {
    Write(KORU_PROV_AP_KEY_FILE, text);
    chmod(KORU_PROV_AP_KEY_FILE, 0600);
  }
  // Diagnostic command 146 as the diagnostic service sends it.
  void Command146() {
    DiagServiceMessage m;
    m.id = 146;
    m.transactionId = 1;
    m.messageLength = 0;
    std::vector<uint8_t> wire(kDiagServiceMessageSize);
    DiagServiceMessage_Encode(m, wire.data());
    // The message has no payload, so the length sent stops where the payload buffer would begin,
    // although the wire buffer has room for a full message.
    ASSERT_EQ(0, diag->Send(KORU_APP_NAME, 146, wire.data(), static_cast<uint32_t>(kDiagMsgOffBuffer)));
  }
  // Subscribed and the session opened, so the acknowledgements are served.
  void Join() {
    ASSERT_TRUE(wifi->PublishAvailable());
    // Runs the callback on the application's own framework thread, where its handlers run, instead
    // of calling it from the test's thread.
    ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [](HANDLE h) { EXPECT_EQ(0, KORU_ProvisioningCB(h)); }));
    ASSERT_TRUE(wifi->Peer().WaitFor(KORU_WIFI_CONNECT_AP_REQ));
  }
  std::vector<Received> Sent(wifitest::FakePeer& peer, uint32_t cmd) {
    // Waiting until the application is idle lets its handlers finish first; without it, an
    // expected count of zero could pass simply because the message was still to come.
    EXPECT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
    return ReceivedBy(peer, cmd, KORU_APP_NAME);
  }
};

TEST_F(WifiClientTest, Command146JoinsTheProvisioningAccessPointWithTheKeyFromItsSetting) {
  ASSERT_TRUE(wifi->PublishAvailable());
  Command146();
  ASSERT_TRUE(wifi->Peer().WaitFor(KORU_WIFI_CONNECT_AP_REQ));
  std::vector<uint32_t> order;
  // Other messages to the service are skipped, so the check fixes the order of these three and
  // leaves room for further traffic.
  for (const auto& r : wifi->Peer().Messages())
    if (r.cmd == WIFI_MAC_ADDRESS_REQ || r.cmd == KORU_WIFI_ON_REQ || r.cmd == KORU_WIFI_CONNECT_AP_REQ)
      order.push_back(r.cmd);
  EXPECT_EQ((std::vector<uint32_t>{WIFI_MAC_ADDRESS_REQ, KORU_WIFI_ON_REQ, KORU_WIFI_CONNECT_AP_REQ}), order);
  const auto requests = wifi->ConnectRequests();
  ASSERT_EQ(1u, requests.size());
  const std::vector<uint8_t>& r = requests[0];
  // The checks below fix the layout of the record: SSID at 0, key at 149, security at 214, end at
  // 308. The key field is 65 wide, so 64 digits fill 149 to 212 and byte 213 is the terminator.
  // The gaps must be zero so that no stray memory is sent.
  ASSERT_EQ(308u, r.size());
  auto text = [&](size_t at, size_t width) {
    // The width bounds the search for the terminator, so a field without one cannot run on into
    // the next.
    const char* p = reinterpret_cast<const char*>(r.data() + at);
    return std::string(p, strnlen(p, width));
  };
  auto zero = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (r[i] != 0) return false;
    return true;
  };
  EXPECT_EQ(KORU_PROV_AP_SSID, text(0, 131));
  EXPECT_TRUE(zero(9, 149));
  EXPECT_EQ(kKey, text(149, 65));
  EXPECT_EQ(0, r[213]);
  EXPECT_EQ(KORU_PROV_AP_SECURITY, text(214, 50));
  EXPECT_TRUE(zero(222, 308));
  EXPECT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  EXPECT_FALSE(qflog::Contains(kKey));
  // The first 16 digits are searched for as well, since a shortened key in the log would escape
  // the search for the whole.
  EXPECT_FALSE(qflog::Contains(kKey.substr(0, 16)));
}

// The bad keys are a missing file, an empty one, 4 digits, 63, 65, and 64 characters with a "g"
// among them. In all of them WiFi is still switched on; what must be missing is the connect
// request.
TEST_F(WifiClientTest, NoConnectRequestWithoutAValidKey) {
  const char* cases[] = {nullptr, "", "0011", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeef\n",
                         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0\n",
                         "g0112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"};
  // Provisioning is asked for once, before the service is available. Each notice published in the
  // loop then starts another attempt, which reads the key file anew.
  ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [](HANDLE h) { EXPECT_EQ(0, KORU_ProvisioningCB(h)); }));
  size_t wifiOn = 0;
  for (const char* key : cases) {
    SCOPED_TRACE(key ? key : "(no file)");
    if (key) WriteKey(key);
    else unlink(KORU_PROV_AP_KEY_FILE);
    qflog::Clear();
    ASSERT_TRUE(wifi->PublishAvailable());
    // The peer's messages add up over the cases, so the wait is for the first request in round
    // one, the second in round two, and so on.
    ASSERT_TRUE(wifi->Peer().WaitFor(KORU_WIFI_ON_REQ, ++wifiOn));
    EXPECT_TRUE(qflog::WaitFor("No valid key of the provisioning access point"));
    EXPECT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
    EXPECT_EQ(0u, wifi->ConnectRequests().size());
    // Short keys are left out, as a few digits such as 0011 can turn up in a log by chance.
    if (key && strlen(key) > 8) EXPECT_FALSE(qflog::Contains(std::string(key).substr(0, 16)));
  }
}

// The SSID and the provisioning state decide together: the provisioning access point gives kind 1,
// another one kind 2, and nothing is sent for an empty SSID or when a provisioned unit meets the
// provisioning access point.
TEST_F(WifiClientTest, ConnectedNoticesBecomeTheManagersMediumMessages) {
  struct Case {
    const char* name;
    std::string ssid;
    int provState;
    std::vector<uint8_t> kindSent;  // empty: nothing sent
  } cases[] = {
      {"provisioning access point", KORU_PROV_AP_SSID, 0, {1}},
      {"any other access point", "HomeNet", 0, {2}},
      {"provisioning access point on a provisioned unit", KORU_PROV_AP_SSID, 1, {}},
      {"empty SSID", "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr->Clear();
    ASSERT_EQ(0, KORU_Set_ProvState(c.provState));
    // Set again for each case, so the 0 expected after a kind 1 notice was written by that notice.
    ASSERT_EQ(0, KORU_Set_ProvFlag(1));
    ASSERT_TRUE(wifi->PublishConnected(c.ssid));
    const auto got = Sent(*mgr, 0);
    ASSERT_EQ(c.kindSent.size(), got.size());
    if (got.empty()) continue;
    EXPECT_EQ(uint32_t(EKORU_Manager_MediumConnected), got[0].cmd);
    const auto info = got[0].As<KORU_MediumInfo>();
    ASSERT_EQ(sizeof(KORU_MediumInfo), got[0].data.size());
    EXPECT_EQ(uint32_t(KORU_MEDIUM_WIFI), info.medium);
    EXPECT_EQ(uint32_t(c.kindSent[0]), info.kind);
    EXPECT_EQ(0, info.mount_point[0]);
    if (c.kindSent[0] == 1) EXPECT_EQ(0, KORU_Get_ProvFlag());
  }
  mgr->Clear();
  ASSERT_TRUE(wifi->PublishDisconnected());
  const auto got = Sent(*mgr, 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(uint32_t(EKORU_Manager_MediumDisconnected), got[0].cmd);
  EXPECT_EQ(uint32_t(KORU_MEDIUM_WIFI), got[0].As<KORU_MediumInfo>().medium);
  // A disconnect names no access point, so it is reported with the normal kind.
  EXPECT_EQ(uint32_t(KORU_MEDIUM_KIND_NORMAL), got[0].As<KORU_MediumInfo>().kind);
}

// The session list must hold the application once. A second join that left the first session open
// would list it twice.
TEST_F(WifiClientTest, AnotherAvailabilityNoticeClosesTheOldSessionBeforeItJoinsAgain) {
  Join();
  ASSERT_TRUE(wifi->PublishAvailable());
  ASSERT_TRUE(wifi->Peer().WaitFor(KORU_WIFI_CONNECT_AP_REQ, 2));
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  ASSERT_TRUE(wifi->Peer().Fence());
  EXPECT_EQ(std::vector<std::string>{KORU_APP_NAME}, wifi->Peer().SessionClients());
}

TEST_F(WifiClientTest, ConnectionFaultsAskForAColdReboot) {
  Join();
  const std::vector<uint8_t> zero(4, 0);
  // Requests add up because pm is not cleared: time-outs 1 and 2 give none, 3 gives the first and
  // 4 the second. The counter therefore does not start over once a reboot has been asked for.
  for (size_t timeouts = 1; timeouts <= 4; ++timeouts) {
    ASSERT_EQ(0, wifi->SendConnectionTimeout(KORU_APP_NAME));
    const auto got = Sent(*pm, PM_COLD_REBOOT_REQ);
    EXPECT_EQ(timeouts < 3 ? 0u : timeouts - 2, got.size()) << timeouts << " time-outs";
  }
  // An address time-out asks at the first occurrence, taking the total from 2 to 3, and so does
  // the receive error limit, taking it to 4; neither waits for a third fault.
  ASSERT_EQ(0, wifi->SendAddressTimeout(KORU_APP_NAME));
  EXPECT_EQ(3u, Sent(*pm, PM_COLD_REBOOT_REQ).size());
  ASSERT_EQ(0, wifi->SendRxErrorLimit(KORU_APP_NAME));
  const auto got = Sent(*pm, PM_COLD_REBOOT_REQ);
  ASSERT_EQ(4u, got.size());
  for (const auto& r : got) EXPECT_EQ(zero, r.data);
}

}  // namespace
