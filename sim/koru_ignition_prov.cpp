#include "koru_ignition_prov.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "koru/koru_paths.h"
#include "koru_car.h"
#include "koru_ignition_net.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_dps.h"
#include "scripted_wifi_service.h"
#include "simulated_prov_server.h"

namespace simcar {

namespace {

// The diagnostic command that starts a WiFi provisioning.
constexpr uint32_t kWifiProvisioningCommand = 146;

// The pre-shared key of the factory's access point, which the unit's
// software carries as a setting; the simulated factory's own.
constexpr const char kFactoryApKey[] = "4b6f727553696d4361724661637472794150204b6579202d2074657374206f6e";
static_assert(sizeof(kFactoryApKey) == 65, "64 hexadecimal digits");

bool WriteText(const char* path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) *error = std::string("cannot write ") + path;
  return static_cast<bool>(out);
}

// The unit's ESN as its store holds it ("" when it has none).
std::string UnitEsn() {
  char esn[DPS_ESN_SIZE + 1] = {};
  if (dps_read_item(DPS_ITEM_ESN, esn, DPS_ESN_SIZE) != 0) return "";
  return std::string(esn, strnlen(esn, DPS_ESN_SIZE));
}

}  // namespace

struct ProvisioningRoad::Peers {
  std::unique_ptr<testing_support::FakePeer> tester;
  std::unique_ptr<testing_support::ScriptedWifiService> wifi;
  std::unique_ptr<fakeprov::SimulatedProvisioningServer> server;
};

ProvisioningRoad::ProvisioningRoad(ProvisioningOptions options)
    : m_options(std::move(options)), m_peers(new Peers) {}

ProvisioningRoad::~ProvisioningRoad() {
  if (m_peers->server) m_peers->server->Stop();
}

std::vector<const char*> ProvisioningRoad::Queues() { return {KORU_WIFI_PROV_THREAD}; }

bool ProvisioningRoad::Prepare(std::string* error) {
  std::vector<std::pair<std::string, std::string>> packages;
  if (!ReadPackages(m_options.packages, &packages, error)) return false;
  if (!GiveFactoryIdentity(error)) return false;

  // The factory knows the car by its VIN and the unit by the ESN it gave it.
  m_peers->server.reset(new fakeprov::SimulatedProvisioningServer());
  fakeprov::SimulatedProvisioningServer& server = *m_peers->server;
  if (!StartAtKeptPort(server.Server(), "provisioning-server.port")) {
    *error = "the provisioning server could not start";
    return false;
  }
  server.AddUnit(kCarVin, kFactoryEsn);
  for (auto& p : packages) server.AddPackage(p.first, std::move(p.second));
  if (!WriteText(KORU_WPROV_FILE, server.ServerLine() + "\n", error)) return false;
  mkdir("/fs/mp/etc", 0755);
  mkdir("/fs/mp/etc/system", 0755);
  mkdir(KORU_SYS_CONFIG_DIR, 0755);
  if (!WriteText(KORU_PROV_AP_KEY_FILE, std::string(kFactoryApKey) + "\n", error)) return false;

  // The WiFi service joins whatever access point it is asked for and
  // reports the connection; the tester stands behind the diagnostic
  // service and takes its answers.
  m_peers->wifi.reset(new testing_support::ScriptedWifiService());
  m_peers->wifi->SetAnnounceConnection(true);
  m_peers->tester.reset(new testing_support::FakePeer(KORU_DIAG_SERVICE_NAME));
  return true;
}

bool ProvisioningRoad::Start(std::string* error) {
  if (!m_peers->wifi->PublishAvailable()) {
    *error = "the WiFi service could not announce itself";
    return false;
  }
  if (!m_options.testerRequest) return true;
  printf("car: diagnostic tester: WiFi provisioning requested (command %u)\n", kWifiProvisioningCommand);
  fflush(stdout);
  DiagServiceMessage request;
  request.id = kWifiProvisioningCommand;
  request.transactionId = 1;
  std::vector<uint8_t> wire(kDiagServiceMessageSize);
  DiagServiceMessage_Encode(request, wire.data());
  if (m_peers->tester->Send(KORU_APP_NAME, kWifiProvisioningCommand, wire.data(),
                            static_cast<uint32_t>(kDiagMsgOffBuffer)) != eWexStatusOK) {
    *error = "the diagnostic tester could not send its request";
    return false;
  }
  return true;
}

std::string ProvisioningRoad::Refusal() const {
  if (!m_peers->server || m_peers->server->RefusedBomRequests() == 0) return "";
  return std::string("the provisioning server knows no unit with VIN ") + kCarVin + " and ESN " + UnitEsn() +
         " (404)";
}

}  // namespace simcar
