#include "scripted_wifi_service.h"

#include <algorithm>
#include <cstring>

#include "koru/koru_ids.h"
#include "network/koru_wifi_client.h"

namespace testing_support {

namespace {
// The service speaks the records and ids its client is built with.
constexpr uint32_t kWifiOnReq = KORU_WIFI_ON_REQ;
constexpr uint32_t kWifiOnAck = KORU_WIFI_ON_ACK;
constexpr uint32_t kConnectReq = KORU_WIFI_CONNECT_AP_REQ;
constexpr uint32_t kConnectAck = KORU_WIFI_CONNECT_AP_ACK;
constexpr size_t kSsidField = sizeof(WifiAccessPointInfo::ssid);
using ConnectAnswer = WifiConnectAnswer;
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
  return m_peer.Send(client, KORU_WIFI_CONN_TIMEOUT);
}
eWexStatus ScriptedWifiService::SendAddressTimeout(const std::string& client) { return m_peer.Send(client, KORU_WIFI_IP_TIMEOUT); }
eWexStatus ScriptedWifiService::SendRxErrorLimit(const std::string& client) { return m_peer.Send(client, KORU_WIFI_RX_ERROR_LIMIT); }

std::vector<std::vector<uint8_t>> ScriptedWifiService::ConnectRequests() const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& r : m_peer.MessagesWith(kConnectReq)) out.push_back(r.data);
  return out;
}

}  // namespace testing_support
