#include "scripted_wifi_service.h"

#include <algorithm>
#include <cstring>

#include "koru/koru_ids.h"


namespace testing_support {

namespace {
// The WiFi service's side of the wire, written down here on its own rather
// than taken from the client, so that a layout the client gets wrong shows
// in the tests instead of being shared by both ends.
constexpr uint32_t kWifiOnReq = 32;
constexpr uint32_t kWifiOnAck = 33;
constexpr uint32_t kConnectReq = 18;
constexpr uint32_t kConnectAck = 19;
constexpr uint32_t kConnectionTimeout = 54;
constexpr uint32_t kAddressTimeout = 56;
constexpr uint32_t kRxErrorLimit = 57;
// The access-point record of a connect request begins with its SSID field.
constexpr size_t kSsidField = 131;
// Connect answer: a word of the service, the connection status, the SSID.
struct ConnectAnswer {
  uint32_t word;
  uint32_t status;
  char ssid[160];
};
static_assert(sizeof(ConnectAnswer) == 168, "connect answer size");
}  // namespace

ScriptedWifiService::ScriptedWifiService() : m_peer("WIFI_MID") {
  m_peer.OnCommand(kWifiOnReq, [](FakePeer& p, const Received& r) { p.Send(r.source, kWifiOnAck); });
  m_peer.OnCommand(kConnectReq, [this](FakePeer& p, const Received& r) {
    ConnectAnswer answer{};
    answer.status = m_status.load();
    const size_t n = std::min(r.data.size(), kSsidField);
    const char* ssid = reinterpret_cast<const char*>(r.data.data());
    strncpy(answer.ssid, std::string(ssid, strnlen(ssid, n)).c_str(), sizeof(answer.ssid) - 1);
    p.SendRecord(r.source, kConnectAck, answer);
    if (m_announce && answer.status == kConnected && answer.ssid[0] != '\0') PublishConnected(answer.ssid);
  });
  const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
  m_peer.AnswerWith(WIFI_MAC_ADDRESS_REQ, WIFI_MAC_ADDRESS_RES, std::vector<uint8_t>(mac, mac + 6));
}

void ScriptedWifiService::SetConnectStatus(uint32_t status) { m_status = status; }
void ScriptedWifiService::SetAnnounceConnection(bool on) { m_announce = on; }

bool ScriptedWifiService::PublishAvailable() { return m_peer.Publish("WifiSrv/Available"); }
bool ScriptedWifiService::PublishConnected(const std::string& ssid) {
  return m_peer.Publish("WifiSrv/Connected", ssid.c_str(), static_cast<uint32_t>(ssid.size() + 1),
                        eWexNotificationEvent);
}
bool ScriptedWifiService::PublishDisconnected() {
  return m_peer.Publish("WifiSrv/Disconnected", nullptr, 0, eWexNotificationEvent);
}

eWexStatus ScriptedWifiService::SendConnectionTimeout(const std::string& client) {
  return m_peer.Send(client, kConnectionTimeout);
}
eWexStatus ScriptedWifiService::SendAddressTimeout(const std::string& client) { return m_peer.Send(client, kAddressTimeout); }
eWexStatus ScriptedWifiService::SendRxErrorLimit(const std::string& client) { return m_peer.Send(client, kRxErrorLimit); }

std::vector<std::vector<uint8_t>> ScriptedWifiService::ConnectRequests() const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& r : m_peer.MessagesWith(kConnectReq)) out.push_back(r.data);
  return out;
}

}  // namespace testing_support
