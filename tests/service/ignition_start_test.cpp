// Start-ups of the car's ignition (koru_ignition, the service's real
// process entry) on a unit whose stored records an earlier run left. The
// test program runs nothing of the service: it lays out the unit's stored
// records and files, runs one ignition without a stick, and reads what the
// ignition stored and logged.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emmc/mmcfg.h"
#include "koru/koru_ids.h"
#include "platform/koru_persist.h"
#include "wex/wex_host.h"
#include "wex/wex_notifications.h"

extern char** environ;

namespace {

// Stores `record` as the persistence service does, for the next start.
template <typename T>
void Store(const char* name, const T& record) {
  ASSERT_TRUE(wexhost::PublishAs(KORU_APP_NAME, name, &record, sizeof(record), eWexNotificationImmediatePersisted));
}

template <typename T>
bool Stored(const char* name, T* record) {
  return NPSynchronousReadPersistentData(KORU_APP_NAME, name, record, sizeof(T), KORU_PERSIST_CATEGORY_DEFAULT) ==
         eWexStatusOK;
}

// Runs one ignition without a stick until the service is quiet; returns its
// log (the service's log and one line per message between its threads).
std::string Ignition() {
  const char* logPath = "/tmp/ignition.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv = {"timeout", "100", KORU_BINARY_DIR "/koru_ignition", "--no-stick"};
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(0, rc);
  int status = -1;
  if (rc == 0) EXPECT_EQ(pid, waitpid(pid, &status, 0));
  // 0: quiet; 4: quiet, with the new software reported active.
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 4)) << status;
  std::ifstream in(logPath);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool AllZero(const uint8_t* bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace

// The first start after the switch of a consumer update: the resets that
// finishing the activation asks for reach the stored record before the
// manager reads it, so nothing is resumed.
TEST(IgnitionStart, TheActivationsResetsReachTheStoredRecordBeforeTheManagerReadsIt) {
  PersistData left{};
  left.update_mode = KORU_MODE_WIFI_CU;
  left.update_type = KORU_UPDATE_WIFI_CU;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&left);
  for (size_t at : {110, 112, 133, 174}) bytes[at] = 1;
  Store(KORU_NTFY_IMM_PERSIST_01, left);
  ASSERT_EQ(0, system("mkdir -p /fs/images/koru_cache && echo '[ZELLMk]' > /fs/images/koru_cache/CU_BOM.lst"));
  ASSERT_EQ(0, mmc_set_image_update(IMG_UPDATE_SWITCHED));

  const std::string log = Ignition();
  PersistData stored{};
  ASSERT_TRUE(Stored(KORU_NTFY_IMM_PERSIST_01, &stored));
  const uint8_t* after = reinterpret_cast<const uint8_t*>(&stored);
  EXPECT_TRUE(AllZero(after, 108, 143));
  EXPECT_TRUE(AllZero(after, 160, 200));
  EXPECT_EQ(std::string::npos, log.find("> InstallThread 0x70E")) << "an installation was resumed";
  EXPECT_EQ(std::string::npos, log.find("Update to be resumed"));
  EXPECT_NE(IMG_UPDATE_SWITCHED, mmc_get_image_update());  // the screen's answer may have ended it
  EXPECT_NE(0, access("/fs/images/koru_cache/CU_BOM.lst", F_OK));
}

// A stored date of the last update check: the record rebuilt from it is
// published once its notification is registered, so it is stored.
TEST(IgnitionStart, TheLastUpdateCheckRebuiltFromTheStoredDateIsStored) {
  SystemDate checked;
  checked.year = 2026;
  checked.month = 3;
  checked.day = 4;
  checked.hour = 5;
  checked.minute = 6;
  checked.second = 7;
  Store(KORU_NTFY_IMM_PERSIST_06, checked);

  const std::string log = Ignition();
  EXPECT_EQ(std::string::npos, log.find("publication refused"));
  KORU_LastUpdateCheck record;
  ASSERT_TRUE(Stored(KORU_NTFY_LAST_UPDATE_CHECK, &record));
  EXPECT_STREQ("20260304", record.date);
  EXPECT_STREQ("050607", record.time);
}
