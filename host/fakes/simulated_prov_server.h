// The factory's provisioning server as a scripted HTTP server, for the
// tests and the simulated car. It knows the units it provisions by VIN and
// ESN: a bill-of-materials request for a known unit,
//   GET /getswlist.aspx?vin=<VIN>&esn=<ESN>
// is answered with a directive file ("Prov_BOM.lst") of one
// "[ZELLMk9.0_ALL]" section whose Open values are the URLs of the server's
// packages, in the order they were added; an unknown VIN or ESN, or a
// request that names neither, with 404. The packages are plain files
// ("/packages/<name>", with Range, 206 and 416). Every request is logged.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_http_server.h"

namespace fakeprov {

// The bill of materials' path.
constexpr const char* kBomPath = "/getswlist.aspx";

class SimulatedProvisioningServer {
 public:
  SimulatedProvisioningServer();
  SimulatedProvisioningServer(const SimulatedProvisioningServer&) = delete;
  SimulatedProvisioningServer& operator=(const SimulatedProvisioningServer&) = delete;

  // Listens on 127.0.0.1, on `port` when it is not 0 (a factory server
  // keeps its address).
  bool Start(uint16_t port = 0) { return m_server.StartOn(port); }
  void Stop() { m_server.Stop(); }
  fakehttp::Server& Server() { return m_server; }

  // "127.0.0.1:<port>": the server line of a unit's "wprov.cfg".
  std::string ServerLine() const;
  // A unit the factory provisions.
  void AddUnit(const std::string& vin, const std::string& esn);
  void AddPackage(const std::string& name, std::string content);
  // The bill of materials a known unit gets.
  std::string Bom() const;

  // The bill-of-materials requests received and how many were refused.
  size_t BomRequests() const;
  size_t RefusedBomRequests() const;

 private:
  bool Answer(const fakehttp::Request& request, fakehttp::Reply* reply);

  fakehttp::Server m_server;
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_units;  // VIN, ESN
  std::vector<std::string> m_packages;
  size_t m_bomRequests = 0;
  size_t m_refused = 0;
};

// The value of `key` in a query ("a=1&b=2"), percent-decoded; false when
// the query does not hold the key.
bool QueryValue(const std::string& query, const std::string& key, std::string* value);

}  // namespace fakeprov
