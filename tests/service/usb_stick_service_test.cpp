// Sticks through the running service: the real watchers, manager and
// install thread against a recording screen, one process for every stick.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "koru_test_env.h"
#include "qnx/qnx_stubs.h"
#include "service/koru_power.h"
#include "support/service_runner.h"
#include "wex/qf_log.h"
#include "wex/wex_host.h"

using testing_support::FakePeer;
using testing_support::Received;

namespace {

constexpr uint32_t kHmiErrorCode = 0xB9;
constexpr uint32_t kHmiUpdateError = 0xBA;

void ShortPause(uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// The power manager reports the unit awake.
void AnswerAwake(FakePeer& pm) {
  pm.OnCommand(CID_PM_GET_CURRENT_STATE_REQ, [](FakePeer& self, const Received&) {
    KORU_PMCurrentState state{};
    state.current_state = KORU_POWER_STATE_AWAKE;
    self.SendRecord(KORU_APP_NAME, CID_PM_GET_CURRENT_STATE_RESP, state);
  });
}

}  // namespace

// A silent stick hides its own error text only: a later stick without the
// option, in the same process, shows its error on the screen.
TEST(UsbInService, AnErrorTextIsHiddenOnlyForTheSilentStickThatFailed) {
  testing_support::TestEnv env;
  env.SetPause(ShortPause);
  FakePeer pm(KORU_PM_NAME);
  AnswerAwake(pm);
  FakePeer hmi(KORU_HMI_NAME);
  service_test::ServiceRunner service(pm);
  ASSERT_TRUE(wexhost::WaitForQueue(KORU_MGR_THREAD));
  ASSERT_TRUE(qnxhost::WaitForReaders(1, 1));
  mkdir("/fs/usb0", 0755);
  mkdir("/fs/usb0/ZellDepot", 0755);

  struct Stick {
    const char* options;
    size_t texts;  // error texts on the screen once the stick has failed
  };
  size_t ended = 0;
  for (const Stick& stick : {Stick{"Options = Silent\n", 0}, Stick{"", 1}}) {
    SCOPED_TRACE(stick.options);
    // The package is not on the stick: the update fails before any copy.
    std::ofstream("/fs/usb0/install.lst") << "[ZELLMk9.0_ALL]\nOpen1 = ZellDepot\\absent.tar.gz\n" << stick.options;
    ASSERT_TRUE(qnxhost::InsertStick("/fs/usb0", "umass0"));
    ASSERT_TRUE(hmi.WaitFor(kHmiUpdateError, ++ended, 20000));
    ASSERT_TRUE(hmi.Fence());
    ASSERT_EQ(stick.texts, hmi.Count(kHmiErrorCode));
    qnxhost::EjectStick("/fs/usb0", "umass0");
    ASSERT_TRUE(qflog::WaitFor("Medium DisConnected is 1: and mount point is /fs/usb0/", 10000));
    ASSERT_TRUE(wexhost::WaitIdle(KORU_MGR_THREAD));
    qflog::Clear();
  }
  const auto texts = hmi.MessagesWith(kHmiErrorCode);
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("LST_ERR05", std::string(reinterpret_cast<const char*>(texts[0].data.data())));
}
