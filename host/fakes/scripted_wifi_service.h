// The head unit's WiFi service ("WIFI_MID") as a scripted peer, for the
// tests and the simulated car. It serves sessions like the real service:
// the client's WiFi on (32) is answered with 33, the connect request (18)
// is recorded and answered with 19 {0, status, SSID of the request}, and,
// when the script says so, the connection follows as "WifiSrv/Connected"
// with that SSID. It publishes "WifiSrv/Available", "WifiSrv/Connected"
// and "WifiSrv/Disconnected" on request, sends the fault reports 54, 56
// and 57 to its client, and accepts the MAC request 0x302 (answered with
// 0x303 and its MAC address) and the posted-log notice 0x2017.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_peer.h"

namespace testing_support {

class ScriptedWifiService {
 public:
  // The connect answer's status of a joined access point.
  static constexpr uint32_t kConnected = 3;

  ScriptedWifiService();
  ScriptedWifiService(const ScriptedWifiService&) = delete;
  ScriptedWifiService& operator=(const ScriptedWifiService&) = delete;

  FakePeer& Peer() { return m_peer; }

  // The status answered to connect requests (kConnected by default), and
  // whether a successful connect is followed by "WifiSrv/Connected".
  void SetConnectStatus(uint32_t status);
  void SetAnnounceConnection(bool on);

  // Notices of the service.
  bool PublishAvailable();
  bool PublishConnected(const std::string& ssid);
  bool PublishDisconnected();

  // Fault reports to the client (the service's queue name as sender).
  eWexStatus SendConnectionTimeout(const std::string& client);  // 54
  eWexStatus SendAddressTimeout(const std::string& client);     // 56
  eWexStatus SendRxErrorLimit(const std::string& client);       // 57

  // The connect requests received (308 bytes each, as sent).
  std::vector<std::vector<uint8_t>> ConnectRequests() const;

 private:
  FakePeer m_peer;
  std::atomic<uint32_t> m_status{kConnected};
  std::atomic<bool> m_announce{false};
};

}  // namespace testing_support
