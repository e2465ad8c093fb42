// The roads of an update through the running manager, as ordered message
// traces between the manager and its recording peers: USB, USB
// provisioning, the WiFi consumer update with its manifest rotation, WiFi
// provisioning, the log posted after a reboot, the resume at start, errors
// and their display, the fall-back to the prior medium, resource releases,
// the phone-link pause and its timer, and emergency calls.
#include "mgr_scenario_fixture.h"

#include "installer/koru_installer.h"
#include "installer/koru_installer_data.h"
#include "manager/koru_mgr_files.h"
#include "network/koru_download_manager.h"
#include "platform/koru_config.h"
#include "platform/koru_globals.h"
#include "platform/koru_unit_probes.h"

using namespace mgr_testing;
using namespace koru_mgr_files;

namespace {
constexpr const char* kUsbWatcher = KORU_USB_INSERT_THREAD;
constexpr const char* kInstall = KORU_INSTALL_THREAD;
constexpr const char* kApp = KORU_APP_NAME;
}  // namespace

// The USB road: the stick, the copy, the installation and its success.
TEST_F(ManagerScenario, UsbUpdateFromTheStickToItsInstallation) {
  StartManager();
  Step();
  SendRecord(kUsbWatcher, EKORU_Manager_MediumConnected, kUsb);
  EXPECT_EQ((Trace{"USBInsertThread > KoruMgrThread 0x709 (108 bytes)",
                   "KoruMgrThread > InstallThread 0x70B {0,10}"}),
            Step());
  EXPECT_EQ("sDownload", State());

  Send(kInstall, EKORU_Manager_StartVHM);
  Send(kApp, EKORU_Manager_EnteredVHMMode);
  Send(kInstall, EKORU_Manager_DownloadSuccess);
  EXPECT_EQ((Trace{"InstallThread > KoruMgrThread 0x723", "USBUPDT_MID > PowerManager 0xF40C",
                   "USBUPDT_MID > KoruMgrThread 0x71F", "InstallThread > KoruMgrThread 0x70C",
                   "KoruMgrThread > InstallThread 0x70E [0]"}),
            Step());
  EXPECT_EQ(1, InstallerData::s_inVHMInstaller.load());
  EXPECT_EQ("sInstallation", State());

  SendByte(kInstall, EKORU_Manager_InstallSuccess, 1);
  EXPECT_EQ((Trace{"InstallThread > KoruMgrThread 0x70F [1]", "USBUPDT_MID > PowerManager 0xF40D {1}"}), Step());
  EXPECT_EQ("sIdle", State());
  EXPECT_TRUE(OnManager([](HANDLE, TORPAL_Mgr& mgr) { EXPECT_EQ(1, mgr.m_bYetToActivate); }));
}
