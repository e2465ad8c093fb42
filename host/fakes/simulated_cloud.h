// The cloud backend of the WiFi consumer update as a scripted HTTP server,
// for the tests and the simulated car. Each POST to the consumer-update path
// is answered with the next scripted answer (the last one repeats): a cloud
// envelope {"data":[...]} of ZellP packets made with the unit's own keys
// (read from its provisioning store when the answer is scripted), as the
// backend makes them:
//   Manifest   an ODL (signed) and the manifest (signed and encrypted)
//   OdlOnly    an ODL alone: nothing to install
//   Replay     a replay report naming the log packet ids the server saw
//   Busy/Down  a status packet
// It also serves packages as plain files ("/packages/<name>") with Range,
// 206 and 416, and logs every request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_http_server.h"

namespace fakecloud {

// The consumer-update path; the unit's "DefaultWCU.cfg" names
// "127.0.0.1:<port>" + kUpdatePath.
constexpr const char* kUpdatePath = "/wcu";

class SimulatedCloud {
 public:
  SimulatedCloud() = default;
  SimulatedCloud(const SimulatedCloud&) = delete;
  SimulatedCloud& operator=(const SimulatedCloud&) = delete;

  // At `port` (a real cloud keeps its address), or any free one when 0.
  bool Start(uint16_t port = 0) { return m_server.StartOn(port); }
  void Stop() { m_server.Stop(); }
  fakehttp::Server& Server() { return m_server; }

  // "127.0.0.1:<port>/wcu": the first line of "DefaultWCU.cfg".
  std::string UpdateServerLine() const;
  // URL of a package served with AddPackage.
  std::string PackageUrl(const std::string& name) const;
  void AddPackage(const std::string& name, std::string content);

  // Answers of the next POSTs, in order (the last one repeats). Each
  // builder gives one answer body, or "" when the unit's keys cannot be read.
  void ScriptAnswers(const std::vector<std::string>& bodies);

  static std::string ManifestAnswer(const std::string& manifest, const std::string& odl = DefaultOdl());
  static std::string OdlOnlyAnswer(const std::string& odl = DefaultOdl());
  static std::string ReplayAnswer(uint32_t moduleId, uint32_t serverId);
  static std::string StatusAnswer(uint8_t status);  // 2 busy, 3 down
  static std::string DefaultOdl();

  // A manifest of one "[ZELLMk9.0_ALL]" section with the given package URLs.
  static std::string Manifest(const std::vector<std::string>& urls);

  // The bodies of the POSTs received, in order.
  std::vector<std::string> Posts() const;

 private:
  fakehttp::Server m_server;
};

}  // namespace fakecloud
