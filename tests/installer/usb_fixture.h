// "InstallThread" with the real USB installer, a stick mounted at
// "/fs/usb0/", recording HMI, navigation, voice and power managers, signed
// packages made at test time and the free space of the image store set by
// the test (df answers through the test environment).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_peer.h"
#include "formats/koru_signature.h"
#include "install_thread_fixture.h"
#include "installer/koru_directive.h"
#include "installer/koru_install_session.h"
#include "installer/koru_progress_store.h"
#include "installer/koru_usb_installer.h"
#include "koru/koru_ids.h"
#include "koru/koru_paths.h"
#include "platform/koru_env.h"
#include "platform/koru_globals.h"
#include "platform/koru_persist.h"
#include "usb_stick_fixture.h"
#include "wex/qf_log.h"

namespace install_testing {

inline std::atomic<uint64_t> g_freeKiB{1u << 30};

// df's listing with the free figure the test chose; every other program runs.
inline int FakeDf(const std::vector<std::string>& argv, std::string& output, size_t cap) {
  if (!argv.empty() && argv[0] == "df") {
    output = "Filesystem 1K-blocks Used Available Use% Mounted on\nimages 0 0 " + std::to_string(g_freeKiB.load()) +
             " 0% /fs/images\n";
    return 0;
  }
  return KORU_RealEnv().readArgv(argv, output, cap);
}

class UsbInstallTest : public InstallThreadTest {
 protected:
  static constexpr const char* kStick = "/fs/usb0/";

  KORU_InstallerFactory UsbFactory() const override { return KORU_MakeUsbInstaller; }

  void SetUp() override {
    InstallThreadTest::SetUp();
    g_freeKiB = 1u << 30;
    env.SetReadArgv(FakeDf);
    m_hmi.reset(new testing_support::FakePeer(KORU_HMI_NAME));
    m_nav.reset(new testing_support::FakePeer(KORU_NAV_NAME));
    m_vca.reset(new testing_support::FakePeer(KORU_VCA_NAME));
    m_pm.reset(new testing_support::FakePeer(KORU_PM_NAME));
    ASSERT_TRUE(usb_testing::MakeDirs("/pps/qnx/mount"));
    usb_testing::WriteFile("/pps/qnx/mount/umass0", "");
    ASSERT_TRUE(usb_testing::MakeDirs(std::string(kStick) + KORU_USB_PACKAGE_DIR));
    ASSERT_TRUE(usb_testing::MakeDirs(KORU_PENDING_DIR));
    ASSERT_TRUE(usb_testing::MakeDirs(KORU_VERSION_DIR));
    KORU_SetUsbMountPoint(kStick);
    memset(lst_filepath, 0, sizeof(lst_filepath));
    ASSERT_TRUE(m_keys.Create(KORU_PROD_CA_BUNDLE));
    InstallerData* data = KORU_Installer::GetInstallerDataObj();
    data->resume_flag = 0;
    data->map_update_flag = 0;
    KORU_Installer::m_bYetToActivate_flag = 0;
  }

  void TearDown() override {
    m_pm.reset();
    m_vca.reset();
    m_nav.reset();
    m_hmi.reset();
    InstallThreadTest::TearDown();
  }

  // A package on the stick ("ZellDepot/" + name) of `type` whose files have
  // the given unpacked sizes.
  std::string StickPackage(const std::string& name, const std::string& type,
                           const std::vector<std::pair<std::string, uint64_t>>& files = {{"payload.bin", 1}},
                           const std::string& kpn = "KPN-1") {
    const std::string path = std::string(kStick) + KORU_USB_PACKAGE_DIR + "/" + name;
    EXPECT_TRUE(usb_testing::MakePackage(m_keys, path, usb_testing::VersionInf(kpn, type, files)));
    return path;
  }

  // The USB installer, initialised for `type`.
  KORU_UsbInstaller* Usb(uint32_t type = KORU_UPDATE_USB) {
    KORU_UsbInstaller* usb = nullptr;
    OnInstallThread([&](InstallerManager* m) { usb = dynamic_cast<KORU_UsbInstaller*>(m->GetInstallerObject(type)); });
    EXPECT_NE(nullptr, usb);
    return usb;
  }

  // Parses `directive` (written to the stick as install.lst) as the intake
  // of a download request does; the result code.
  uint32_t Intake(const std::string& directive, uint32_t type = KORU_UPDATE_USB) {
    usb_testing::WriteFile(std::string(kStick) + (type == KORU_UPDATE_USB ? "install.lst" : KORU_GetVin() + ".lst"),
                           directive);
    KORU_UsbInstaller* usb = Usb(type);
    uint32_t code = 0xFFFF;
    OnInstallThread([&](InstallerManager*) { code = KORU_ParseLSTFile(usb); });
    return code;
  }

  static PersistData Persisted() {
    KORU_PersistLock lock;
    return *Obj_PersistData;
  }

  usb_testing::SigningKeys m_keys;
  std::unique_ptr<testing_support::FakePeer> m_hmi;
  std::unique_ptr<testing_support::FakePeer> m_nav;
  std::unique_ptr<testing_support::FakePeer> m_vca;
  std::unique_ptr<testing_support::FakePeer> m_pm;
};

}  // namespace install_testing
