/*
 * Builds the answers a cloud backend would give and queues them on a scripted HTTP server. Each
 * builder fills packet specs, Packet encrypts them with the unit's provisioned key, and Envelope
 * wraps the results into one body for ScriptAnswers. The keys are read while a builder runs, so
 * provisioning must come first. The server must be started before UpdateServerLine, which contains
 * its port.
 */
#include "simulated_cloud.h"

#include <cstdlib>

#include "cloud_packet.h"
#include "formats/koru_base64.h"
#include "formats/zellp.h"
#include "koru/koru_byte_order.h"

namespace fakecloud {

namespace {

constexpr uint8_t kServiceStatus = 1;
constexpr uint8_t kServiceData = 4;
// Both commands are 2; the replay packet sets its service to kServiceStatus, while the manifest
// packet keeps the default service of CloudPacket.
constexpr uint8_t kCmdReplay = 2;
constexpr uint8_t kCmdManifest = 2;

// The cloud sends every packet with ids in its header.
using Spec = CloudPacket;

// One packet made with the unit's own key and a fresh IV, base64-encoded;
// "" when the unit's key cannot be read.
std::string Packet(const Spec& s) {
  uint8_t key[ZELLP_KEY_SIZE];
  if (KORU_ZellP_ReadKey(s.keyIndex, key) != 0) return std::string();
  uint8_t iv[kCloudIvSize];
  for (auto& b : iv) b = static_cast<uint8_t>(rand());
  Spec packet = s;
  packet.highBandwidth = true;
  const std::string bytes = EncodeCloudPacket(packet, key, iv);
  for (auto& b : key) b = 0;
  return bytes.empty() ? std::string() : CloudElement(bytes);
}

std::string Envelope(const std::vector<Spec>& specs) {
  std::vector<std::string> elements;
  for (const Spec& s : specs) {
    std::string e = Packet(s);
    // One packet that cannot be made empties the whole answer, so a test never gets an envelope
    // with a part left out.
    if (e.empty()) return std::string();
    elements.push_back(e);
  }
  return KORU_CloudEnvelope_Wrap(elements);
}

Spec OdlSpec(const std::string& odl) {
  Spec s;
  s.payload = odl;
  return s;
}

}  // namespace

std::string SimulatedCloud::UpdateServerLine() const {
  return "127.0.0.1:" + std::to_string(m_server.Port()) + kUpdatePath;
}

std::string SimulatedCloud::PackageUrl(const std::string& name) const { return m_server.Url("/packages/" + name); }

void SimulatedCloud::AddPackage(const std::string& name, std::string content) {
  // The path prefix must stay the same as in PackageUrl, or the URLs in a manifest would not find
  // the file.
  m_server.AddFile("/packages/" + name, std::move(content));
}

void SimulatedCloud::ScriptAnswers(const std::vector<std::string>& bodies) {
  std::vector<fakehttp::Reply> replies;
  for (const std::string& body : bodies) {
    fakehttp::Reply r;
    r.headers.push_back({"Content-Type", "application/json"});
    // An empty body from a builder that failed is queued unchanged, as a reply without content.
    r.body = body;
    replies.push_back(r);
  }
  m_server.AddReplies(kUpdatePath, replies);
}

std::string SimulatedCloud::DefaultOdl() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ODL><ODLNetwork/></ODL>\n";
}

std::string SimulatedCloud::Manifest(const std::vector<std::string>& urls) {
  std::string m = "[ZELLMk9.0_ALL]\n";
  // Keys count from 1: two URLs give "Open1 = ..." and "Open2 = ...". An empty list leaves just
  // the section header and the Options line.
  for (size_t i = 0; i < urls.size(); ++i) m += "Open" + std::to_string(i + 1) + " = " + urls[i] + "\n";
  m += "Options = \n";
  return m;
}

std::string SimulatedCloud::ManifestAnswer(const std::string& manifest, const std::string& odl) {
  Spec m;
  m.cmd = kCmdManifest;
  m.mode = ZELLP_MODE_ENCRYPT_SIGN;
  m.payload = manifest;
  return Envelope({OdlSpec(odl), m});
}

std::string SimulatedCloud::OdlOnlyAnswer(const std::string& odl) { return Envelope({OdlSpec(odl)}); }

std::string SimulatedCloud::ReplayAnswer(uint32_t moduleId, uint32_t serverId) {
  Spec s;
  s.service = kServiceStatus;
  s.cmd = kCmdReplay;
  // Ten bytes: a leading 1, then a nine-byte record of the service and two big-endian ids. A
  // moduleId of 0x01020304 puts 01 02 03 04 at payload[2] to payload[5], and serverId fills
  // payload[6] to payload[9].
  std::string payload(1 + 9, '\0');
  payload[0] = 1;
  auto* p = reinterpret_cast<uint8_t*>(&payload[1]);
  p[0] = kServiceData;
  KORU_PutBe32(p + 1, moduleId);
  KORU_PutBe32(p + 5, serverId);
  s.payload = payload;
  return Envelope({s});
}

std::string SimulatedCloud::StatusAnswer(uint8_t status) {
  Spec s;
  s.service = kServiceStatus;
  s.withStatus = true;
  s.status = status;
  s.payload = "s";
  return Envelope({s});
}

std::vector<std::string> SimulatedCloud::Posts() const {
  std::vector<std::string> out;
  // The server also logs package downloads, so both method and path are checked.
  for (const auto& r : m_server.Requests())
    if (r.method == "POST" && r.path == kUpdatePath) out.push_back(r.body);
  return out;
}

}  // namespace fakecloud
