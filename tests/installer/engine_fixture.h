// The installation engine on a fresh unit: the application "USBUPDT_MID"
// with its persisted records registered (publications recorded), fake
// HMI, voice manager, WiFi, manager and diagnostic services, a throw-away
// package signer trusted by the unit, and a selected directive section
// whose packages the test adds as real signed archives in the install
// cache.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "formats/koru_signature.h"
#include "install_thread_fixture.h"
#include "installer/koru_core_install.h"
#include "installer/koru_directive.h"
#include "installer/koru_install_status.h"
#include "installer/koru_install_steps.h"
#include "platform/koru_file_utils.h"
#include "installer/koru_installer.h"
#include "koru/koru_ids.h"
#include "koru/koru_paths.h"
#include "koru_test_env.h"
#include "package_maker.h"
#include "platform/koru_globals.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "platform/koru_unit_probes.h"
#include "unit/sim_unit.h"
#include "unit/unit_commands.h"
#include "wex/wex_host.h"

namespace engine_testing {

using testing_support::PackageFile;
using testing_support::PackageSpec;

// Answers four overrides with fixed values, Initialize returning the object itself, so the tests
// exercise the engine's steps with the base class's own behaviour for everything else.
class EngineInstaller : public KORU_Installer {
 public:
  KORU_ErrorCode ManifestfilePath(std::string&) override { return KORU_ERROR; }
  KORU_Installer* Initialize(uint32_t) override { return this; }
  uint64_t GetSizeofPkgsToBeInstalled(const std::string&) override { return 0; }
  eWexStatus HandleDownloadMediaDisconnected() override { return 0; }
};

// Reads four bytes as a little-endian number: BD 00 00 00 gives 189. There is no bounds check, so
// `at + 3` must lie inside `d`. The top byte is widened to unsigned before its shift because a set
// bit 7 would otherwise land in the sign bit of an int.
inline uint32_t U32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// Follows symbolic links and is true for folders as well as files.
inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A file that cannot be opened gives an empty string, so comparing with non-empty text also proves
// that the file is there.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A test fills the selected section through AddPackage, runs engine steps with m_installer, and
// then looks at the traces: files, persisted bytes, publications, messages at the peers and
// recorded commands. The engine keeps its state in one shared data object and in statics, which is
// why SetUp puts both into a known state.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peers come up before the application, so whatever it sends while starting already has a
    // receiver.
    for (const char* name : {KORU_HMI_NAME, KORU_VCA_NAME, KORU_WIFI_NAME, KORU_MGR_THREAD, KORU_DIAG_SERVICE_NAME})
      m_peers.emplace_back(new testing_support::FakePeer(name));
    // The results are ignored because a folder may already exist. mkdir makes one level only, so
    // each parent has to be there first.
    for (const char* dir : {KORU_CACHE_DIR, KORU_INSTALL_CACHE_DIR, "/fs/rwdata/", KORU_VERSION_DIR, KORU_PENDING_DIR})
      mkdir(dir, 0755);
    m_app.reset(new testing_support::AppRunner(install_testing::InitApp, KORU_APP_NAME));
    ASSERT_TRUE(m_app->Started());
    // The same signer signs in AddPackage, so the trust installed here has to come from this key
    // and not from a second one.
    ASSERT_TRUE(m_signer.Create());
    ASSERT_TRUE(m_signer.InstallTrust(KORU_PROD_CA_BUNDLE));
    koru_get_app_active_passive_partiotions();
    // A new list drops the packages of an earlier test; the two zeros then select the section that
    // section() returns.
    data()->ObjLst.reset(new KORU_Lst());
    data()->ObjLst->set_ObjSection_value(0);
    data()->ObjLst->set_Section_version_value(0);
    data()->set_Update_type(KORU_UPDATE_USB);
    data()->set_UpdateMode_type(KORU_MODE_USB);
    // This flag is static and would otherwise carry over from the test before.
    KORU_Installer::m_bYetToActivate_flag = 0;
    // Comes last, so publications caused by the start-up do not show in Seen().
    ClearSeen();
  }

  // Stops the application while the peers and the environment still exist.
  void TearDown() override { m_app.reset(); }

  static InstallerData* data() { return KORU_Installer::GetInstallerDataObj(); }
  KORU_Section_tag* section() { return KORU_SelectedSection(data()); }

  // Makes the package and adds it as the section's next package.
  void AddPackage(const PackageSpec& spec, const std::string& file = "") {
    // The current count is the next free slot, and the three arrays share that index. With a count
    // of 0, "KPN-MAP" becomes "KPN-MAP.tar.gz" in slot 0 and the count becomes 1. A test that sets
    // the count back to 0 therefore overwrites slot 0.
    const uint32_t i = static_cast<uint32_t>(section()->Open_count);
    const std::string name = file.empty() ? spec.kpn + ".tar.gz" : file;
    const std::string path = std::string(KORU_INSTALL_CACHE_DIR) + name;
    std::string error;
    // A failure leaves only this helper, with the section unchanged; the calling test goes on.
    ASSERT_TRUE(testing_support::MakePackage(m_signer, spec, path, &error)) << error;
    data()->copy_to_cache[i] = path;
    data()->packagename[i] = name;
    section()->Open[i] = "ZellDepot/" + name;
    section()->Open_count = static_cast<int>(i) + 1;
  }

  PackageSpec App(const std::string& kpn, const std::string& text, std::string* apps = nullptr) {
    return testing_support::ApplicationPackage(kpn, "2.0", text, "/tmp/apps_work", apps);
  }

  // Reads one raw byte of the persisted record, so the offsets used by tests pin the layout of the
  // record. For a wider field this is just one of its bytes.
  uint8_t Persisted(size_t offset) {
    KORU_PersistLock lock;
    return reinterpret_cast<const uint8_t*>(Obj_PersistData)[offset];
  }

  std::vector<std::string> Seen() {
    EXPECT_TRUE(m_app->Idle());
    std::lock_guard<std::mutex> lock(install_testing::g_seenMutex);
    return install_testing::g_seen;
  }
  void ClearSeen() {
    EXPECT_TRUE(m_app->Idle());
    std::lock_guard<std::mutex> lock(install_testing::g_seenMutex);
    install_testing::g_seen.clear();
  }

  // An unknown name yields the first peer, the one for KORU_HMI_NAME, and not a failure.
  testing_support::FakePeer& Peer(const char* name) {
    for (auto& p : m_peers)
      if (p->Name() == name) return *p;
    return *m_peers.front();
  }

  // How many `cmd` the service `name` received so far: a marker sent after
  // them from this thread arrives behind them.
  size_t Received(const char* name, uint32_t cmd) {
    auto& peer = Peer(name);
    // Markers of earlier calls stay counted, so a second call has to wait for two of them; waiting
    // for one would return at once.
    const size_t markers = peer.Count(kMarker);
    EXPECT_EQ(0, KORU_SendMessageToQueue(name, KORU_INSTALL_THREAD, kMarker, 0, nullptr));
    EXPECT_TRUE(peer.WaitFor(kMarker, markers + 1));
    return peer.Count(cmd);
  }
  static constexpr uint32_t kMarker = 0xFFFE;

  // DID 419E statuses the diagnostic service received, in order, once it
  // has `expected` answers of the DID family.
  std::vector<uint8_t> Did419E(size_t expected) {
    // The wait counts every 0xF007 message, while the result keeps only those whose first word is
    // 189, so the list can be shorter than `expected`. The status is byte 11, which needs at least
    // 12 bytes of data.
    auto& diag = Peer(KORU_DIAG_SERVICE_NAME);
    EXPECT_TRUE(diag.WaitFor(0xF007, expected));
    std::vector<uint8_t> out;
    for (const auto& m : diag.Messages())
      if (m.cmd == 0xF007 && U32(m.data, 0) == 189) out.push_back(m.data[11]);
    return out;
  }

  std::vector<std::vector<std::string>> Commands() { return unitcmd::Calls(unit::Dir()); }
  size_t CommandCount(const std::string& name) {
    size_t n = 0;
    // The check for an empty call comes first because c[0] may not be read without it.
    for (const auto& c : Commands()) n += !c.empty() && c[0] == name;
    return n;
  }

  // Declared first so that it is destroyed last, after the application and the peers that run
  // inside it.
  testing_support::TestEnv env;
  std::vector<std::unique_ptr<testing_support::FakePeer>> m_peers;
  std::unique_ptr<testing_support::AppRunner> m_app;
  testing_support::PackageSigner m_signer{"/tmp/signer"};
  EngineInstaller m_installer;
};

}  // namespace engine_testing

namespace engine_testing {
// Whether a folder holds no entries (a missing folder counts as empty).
inline bool IsEmptyDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return true;
  bool empty = true;
  while (struct dirent* e = readdir(d)) {
    // Every folder lists itself and its parent, so these two names do not count as entries.
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  }
  closedir(d);
  return empty;
}
// Replaces earlier content. The parent folder must exist, and a failed write is not reported.
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}
}  // namespace engine_testing
