#include "scripted_wifi_service.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

namespace {
constexpr uint32_t kWifiOnReq = 32;
constexpr uint32_t kWifiOnAck = 33;
constexpr uint32_t kConnectReq = 18;
constexpr uint32_t kConnectAck = 19;
constexpr uint32_t kMacReq = 0x302;
constexpr uint32_t kMacRes = 0x303;
constexpr size_t kSsidField = 131;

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
  m_peer.AnswerWith(kMacReq, kMacRes, std::vector<uint8_t>(mac, mac + 6));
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

eWexStatus ScriptedWifiService::SendConnectionTimeout(const std::string& client) { return m_peer.Send(client, 54); }
eWexStatus ScriptedWifiService::SendAddressTimeout(const std::string& client) { return m_peer.Send(client, 56); }
eWexStatus ScriptedWifiService::SendRxErrorLimit(const std::string& client) { return m_peer.Send(client, 57); }

std::vector<std::vector<uint8_t>> ScriptedWifiService::ConnectRequests() const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& r : m_peer.MessagesWith(kConnectReq)) out.push_back(r.data);
  return out;
}

}  // namespace testing_support
