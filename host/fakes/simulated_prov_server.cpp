#include "simulated_prov_server.h"

#include <algorithm>
#include <cstdlib>

namespace fakeprov {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool QueryValue(const std::string& query, const std::string& key, std::string* value) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.compare(0, eq, key) == 0 && eq == key.size()) {
      *value = PercentDecoded(pair.substr(eq + 1));
      return true;
    }
    start = end + 1;
  }
  return false;
}

SimulatedProvisioningServer::SimulatedProvisioningServer() {
  m_server.SetAnswerer([this](const fakehttp::Request& request, fakehttp::Reply* reply) {
    return Answer(request, reply);
  });
}

std::string SimulatedProvisioningServer::ServerLine() const {
  return "127.0.0.1:" + std::to_string(m_server.Port());
}

void SimulatedProvisioningServer::AddUnit(const std::string& vin, const std::string& esn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_units.emplace_back(vin, esn);
}

void SimulatedProvisioningServer::AddPackage(const std::string& name, std::string content) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packages.push_back(name);
  }
  m_server.AddFile("/packages/" + name, std::move(content));
}

std::string SimulatedProvisioningServer::Bom() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string bom = "[ZELLMk9.0_ALL]\n";
  for (size_t i = 0; i < m_packages.size(); ++i) {
    bom += "Open" + std::to_string(i + 1) + " = " + m_server.Url("/packages/" + m_packages[i]) + "\n";
  }
  bom += "Options = \n";
  return bom;
}

size_t SimulatedProvisioningServer::BomRequests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bomRequests;
}

size_t SimulatedProvisioningServer::RefusedBomRequests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_refused;
}

// Runs on the server's thread with the server's lock held: answers the
// bill-of-materials path only and leaves everything else to the files.
bool SimulatedProvisioningServer::Answer(const fakehttp::Request& request, fakehttp::Reply* reply) {
  if (request.path != kBomPath) return false;
  std::string vin, esn;
  const bool named = QueryValue(request.query, "vin", &vin) && QueryValue(request.query, "esn", &esn);
  const std::string bom = Bom();
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_bomRequests;
  const bool known = named && std::find(m_units.begin(), m_units.end(), std::make_pair(vin, esn)) != m_units.end();
  if (!known) {
    ++m_refused;
    reply->status = 404;
    reply->body = "<html><body>404 Not Found: no bill of materials for this unit</body></html>\n";
    return true;
  }
  reply->status = 200;
  reply->headers.emplace_back("Content-Type", "text/plain");
  reply->body = bom;
  return true;
}

}  // namespace fakeprov
