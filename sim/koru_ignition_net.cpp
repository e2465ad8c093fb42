#include "koru_ignition_net.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "koru/koru_ids.h"
#include "koru/koru_paths.h"
#include "manager/koru_hmi_handlers.h"
#include "platform/koru_dps.h"
#include "scripted_phone.h"
#include "scripted_vehicle.h"
#include "scripted_wifi_service.h"
#include "simulated_cloud.h"
#include "unit/host_process.h"
#include "unit/sim_unit.h"
#include "wex/wex_host.h"

namespace simcar {

namespace {

// The home network the car joins; any network but the factory's
// provisioning one is an update network.
constexpr const char* kHomeNetwork = "CarHomeNet";
// The phone application's id on the phone link.
constexpr uint32_t kPhoneAppId = 0x4B4F5255;

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

// The ESN the car's factory gives a unit that has none.
extern const char kFactoryEsn[] = "SIMCAR01";

// A unit leaves the factory with its ZellP keys and ESN in the provisioning
// store; the cloud signs and encrypts its answers with the same keys. A
// unit that already has an ESN keeps what it has.
bool GiveFactoryIdentity(std::string* error) {
  char esn[32] = {};
  if (dps_read_item(DPS_ITEM_ESN, esn, sizeof(esn) - 1) == 0 && esn[0] != '\0') return true;
  for (unsigned k = 0; k < 8; ++k) {
    uint8_t key[16];
    for (unsigned i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0x5A ^ (k * 16 + i) * 7);
    if (dps_write_item(DPS_ITEM_KEY1 + k, key, sizeof(key)) != 0) {
      *error = "cannot write the unit's keys into its provisioning store";
      return false;
    }
  }
  if (dps_write_item(DPS_ITEM_ESN, kFactoryEsn, sizeof(kFactoryEsn) - 1) != 0) {
    *error = "cannot write the unit's ESN into its provisioning store";
    return false;
  }
  return true;
}

bool StartAtKeptPort(fakehttp::Server& server, const std::string& stateName) {
  const std::string state = unit::StatePath(stateName);
  std::string text;
  const unsigned long kept = ReadWhole(state, &text) ? strtoul(text.c_str(), nullptr, 10) : 0;
  if (kept > 0 && kept < 65536) {
    // A port still held by another program may take a moment to come free.
    for (int tries = 0; tries < 50; ++tries) {
      if (server.StartOn(static_cast<uint16_t>(kept))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fprintf(stderr, "car: port %lu of %s cannot be had again; the server moves\n", kept, stateName.c_str());
  }
  if (!server.StartOn(0)) return false;
  if (!WriteText(state, std::to_string(server.Port()) + "\n"))
    fprintf(stderr, "car: the server's address could not be kept in %s\n", state.c_str());
  return true;
}

namespace {

// The value of "KEY = value" in a Version.inf text, "" when absent.
std::string InfValue(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + " = ");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 3;
  return text.substr(from, text.find_first_of("\r\n", from) - from);
}

// Whether the unit already runs the version a package carries: the cloud
// knows what the unit runs (a real one from the logs the unit posted). The
// package's signed version file holds its Version.inf as it stands; the
// unit's installed record is "/fs/rwdata/.Version/<KPN>_Version.inf".
bool UnitRunsPackage(const std::string& packagePath) {
  std::string der;
  if (!hostproc::Run({"tar", "-xzOf", packagePath, "Version.der"}, &der)) return false;
  const std::string kpn = InfValue(der, "Kelm Part Number");
  const std::string version = InfValue(der, "Version Number");
  std::string installed;
  if (kpn.empty() || version.empty() || kpn.find('/') != std::string::npos ||
      !ReadWhole("/fs/rwdata/.Version/" + kpn + "_Version.inf", &installed))
    return false;
  return InfValue(installed, "Version Number") == version;
}

}  // namespace

bool ReadPackages(const std::string& dir, std::vector<std::pair<std::string, std::string>>* packages,
                  std::string* error) {
  packages->clear();
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *error = "no package folder at " + dir;
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n[0] != '.' && EndsWith(n, ".tar.gz")) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    *error = "the folder " + dir + " holds no package (*.tar.gz)";
    return false;
  }
  for (const auto& n : names) {
    std::string content;
    if (!ReadWhole(dir + "/" + n, &content)) {
      *error = "cannot read the package " + dir + "/" + n;
      return false;
    }
    packages->emplace_back(n, std::move(content));
  }
  return true;
}

struct NetworkRoad::Peers {
  std::unique_ptr<koru_fakes::ScriptedVehicle> vehicle;
  std::unique_ptr<testing_support::ScriptedWifiService> wifi;
  std::unique_ptr<fakecloud::SimulatedCloud> cloud;
  std::unique_ptr<koru_fakes::ScriptedPhone> phone;
};

NetworkRoad::NetworkRoad(RoadOptions options) : m_options(std::move(options)), m_peers(new Peers) {}

NetworkRoad::~NetworkRoad() {
  if (m_peers->cloud) m_peers->cloud->Stop();
}

std::vector<const char*> NetworkRoad::Queues() {
  return {KORU_DIL_THREAD, KORU_WIFI_CU_THREAD, KORU_APP_CU_THREAD};
}

// The backend offers the packages in the ignition of the user's request,
// unless the unit runs all of them already; every later post (the log after
// the installation, a later check) finds nothing new.
bool NetworkRoad::CloudAnswers(const std::string& manifest, std::vector<std::string>* answers,
                               std::string* error) const {
  answers->clear();
  bool runsThem = true;
  for (const auto& name : m_packageNames) runsThem = runsThem && UnitRunsPackage(m_options.packages + "/" + name);
  if (m_options.userRequest && !runsThem) answers->push_back(fakecloud::SimulatedCloud::ManifestAnswer(manifest));
  answers->push_back(fakecloud::SimulatedCloud::OdlOnlyAnswer());
  for (const auto& a : *answers) {
    if (a.empty()) {
      *error = "the cloud cannot read the unit's keys";
      return false;
    }
  }
  return true;
}

bool NetworkRoad::Prepare(std::string* error) {
  std::vector<std::pair<std::string, std::string>> packages;
  if (!ReadPackages(m_options.packages, &packages, error)) return false;
  if (!GiveFactoryIdentity(error)) return false;
  m_packageNames.clear();
  for (const auto& p : packages) m_packageNames.push_back(p.first);

  // The vehicle answers the interrogation from the unit's own node only.
  koru_fakes::VehicleEcu own;
  own.id = 0x7D0;
  // The unit's own part and software numbers for the log's data blob.
  own.dids[0xF111] = {{'S', 'I', 'M', 'C', 'A', 'R', '-', 'H', 'W'}};
  own.dids[0xF113] = {{'S', 'I', 'M', 'C', 'A', 'R', '-', 'P', 'N'}};
  own.dids[0xF188] = {{'S', 'I', 'M', 'C', 'A', 'R', '-', 'S', 'W'}};
  own.dids[0xD704] = {{0x01, 0x02, 0x03, 0x04}};
  m_peers->vehicle.reset(new koru_fakes::ScriptedVehicle({own}));

  if (m_options.road == Road::kCloud) {
    m_peers->wifi.reset(new testing_support::ScriptedWifiService());
    m_peers->cloud.reset(new fakecloud::SimulatedCloud());
    fakecloud::SimulatedCloud& cloud = *m_peers->cloud;
    if (!StartAtKeptPort(cloud.Server(), "cloud_port")) {
      *error = "the cloud could not start";
      return false;
    }
    std::vector<std::string> urls;
    for (auto& p : packages) {
      urls.push_back(cloud.PackageUrl(p.first));
      cloud.AddPackage(p.first, std::move(p.second));
    }
    mkdir("/fs/mp/etc", 0755);
    mkdir("/fs/mp/etc/system", 0755);
    mkdir(KORU_SYS_CONFIG_DIR, 0755);
    if (!WriteText(KORU_WCU_CONFIG_FILE, cloud.UpdateServerLine() + "\n")) {
      *error = std::string("cannot write ") + KORU_WCU_CONFIG_FILE;
      return false;
    }
    m_manifest = fakecloud::SimulatedCloud::Manifest(urls);
    return true;
  }

  m_peers->phone.reset(new koru_fakes::ScriptedPhone(kPhoneAppId));
  koru_fakes::ScriptedPhone& phone = *m_peers->phone;
  std::string manifest = "[ZELLMk9.0_ALL]\n";
  for (size_t i = 0; i < packages.size(); ++i) {
    manifest += "Open" + std::to_string(i + 1) + " = pkgs/" + packages[i].first + "\n";
  }
  manifest += "Options = \n";
  for (auto& p : packages) phone.ServePackage(p.first, std::move(p.second));
  m_manifest = manifest;
  return true;
}

bool NetworkRoad::Start(testing_support::FakePeer& hmi, std::string* error) {
  // What the unit runs is known once its start-up has taken in what the
  // last boot activated; nothing is posted before the network is up.
  std::vector<std::string> answers;
  if (!CloudAnswers(m_manifest, &answers, error)) return false;
  if (m_options.road == Road::kCloud) {
    m_peers->cloud->ScriptAnswers(answers);
  } else {
    m_peers->phone->AnswerPostsWith(answers);
  }
  if (m_options.road == Road::kCloud) {
    printf("car: WiFi: joined %s\n", kHomeNetwork);
    if (!m_peers->wifi->PublishAvailable() || !m_peers->wifi->PublishConnected(kHomeNetwork)) {
      *error = "the WiFi service could not announce the network";
      return false;
    }
  } else {
    printf("car: phone: connected on the phone link\n");
    if (m_peers->phone->Connect() != eWexStatusOK) {
      *error = "the phone could not connect";
      return false;
    }
  }
  fflush(stdout);
  // The manager has the medium before the user's request comes.
  for (const char* q : {KORU_APP_NAME, KORU_MGR_THREAD}) {
    if (!wexhost::WaitIdle(q, 20000)) {
      *error = std::string("the service did not take the connection (") + q + " busy)";
      return false;
    }
  }
  if (!m_options.userRequest) return true;
  printf("car: screen: the user asks for a software update\n");
  fflush(stdout);
  if (hmi.Send(KORU_APP_NAME, KORU_USER_SELECT_CU_START_REQ) != eWexStatusOK) {
    *error = "the screen could not send the user's request";
    return false;
  }
  return true;
}

}  // namespace simcar
