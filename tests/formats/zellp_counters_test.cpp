// ZellP message-id pairs: arithmetic, publication and concurrent senders.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "app_runner.h"
#include "formats/zellp.h"
#include "platform/koru_dps.h"
#include "platform/koru_persist.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_notifications.h"

namespace {

// The service's own application name (its queue and publisher name).
constexpr const char* kAppName = "USBUPDT_MID";

eWexStatus RegisterIdPairs(HANDLE h) {
  static const _WexNotificationsList rows[] = {
      {KORU_NTFY_ZELLP_MIDSID, 8, eWexNotificationPersistedState},
      {KORU_NTFY_ZELLP_SM_MIDSID, 8, eWexNotificationPersistedState},
  };
  return WexNPRegisterNotifications(h, rows, 2);
}

// The application's framework thread, with the two id pairs registered for
// publication.
class App : public testing_support::AppRunner {
 public:
  App() : AppRunner(RegisterIdPairs, kAppName, 2000) {}
};

KORU_ZellPIDs Published(const char* name) {
  std::string publisher;
  std::vector<uint8_t> data;
  KORU_ZellPIDs ids{0xDEAD, 0xBEEF};
  if (wexhost::LastPublished(name, &publisher, &data) && data.size() == sizeof(ids)) {
    memcpy(&ids, data.data(), sizeof(ids));
  }
  return ids;
}

void SetPair(int which, uint32_t module, uint32_t server) {
  KORU_PersistLock lock;
  KORU_ZellPIDs& pair = which == 0 ? g_ZelpIDs : g_ZelpStatusIDs;
  pair.module_id = module;
  pair.server_id = server;
}

}  // namespace

TEST(ZellpCounters, AdvanceArithmeticAndPublication) {
  App app;
  EXPECT_EQ(0u, KORU_ZellP_GetIDs(0).module_id);
  EXPECT_EQ(2u, KORU_ZellP_GetIDs(0).server_id);

  // module id = given + 1, server id = given; only the chosen pair changes,
  // and it is published once per call.
  KORU_Incrmnt_ZellP_ModID_SerVerID(5, 9, 0);
  EXPECT_EQ(6u, g_ZelpIDs.module_id);
  EXPECT_EQ(9u, g_ZelpIDs.server_id);
  EXPECT_EQ(0u, g_ZelpStatusIDs.module_id);
  EXPECT_EQ(1u, wexhost::PublishCount(KORU_NTFY_ZELLP_MIDSID));
  EXPECT_EQ(0u, wexhost::PublishCount(KORU_NTFY_ZELLP_SM_MIDSID));
  EXPECT_EQ(6u, Published(KORU_NTFY_ZELLP_MIDSID).module_id);
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Incremented Module ID = 6\t Server ID = 9"));

  // Any non-zero which is the status pair.
  KORU_Incrmnt_ZellP_ModID_SerVerID(INT_MAX, 3, 7);
  EXPECT_EQ(0x80000000u, g_ZelpStatusIDs.module_id);  // unsigned: no overflow
  EXPECT_EQ(3u, g_ZelpStatusIDs.server_id);
  EXPECT_EQ(1u, wexhost::PublishCount(KORU_NTFY_ZELLP_SM_MIDSID));
  EXPECT_EQ(0x80000000u, Published(KORU_NTFY_ZELLP_SM_MIDSID).module_id);
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Incremented [Status Message] Module ID = -2147483648\t Server ID = 3"));

  // A stored module id with all bits set starts again at 1, whatever is given.
  SetPair(1, UINT32_MAX, 4);
  KORU_Incrmnt_ZellP_ModID_SerVerID(100, 8, 1);
  EXPECT_EQ(1u, g_ZelpStatusIDs.module_id);
  EXPECT_EQ(8u, g_ZelpStatusIDs.server_id);
  SetPair(0, UINT32_MAX, 2);
  KORU_ZellPIDs next = KORU_ZellP_NextIDs(0);
  EXPECT_EQ(1u, next.module_id);
  EXPECT_EQ(2u, next.server_id);
  // Given all bits set while the stored one is not: wraps to 0.
  EXPECT_EQ(0u, KORU_ZellP_AdvanceIDs(UINT32_MAX, 2, 0).module_id);
  EXPECT_EQ(3u, wexhost::PublishCount(KORU_NTFY_ZELLP_MIDSID));
  EXPECT_EQ(2u, wexhost::PublishCount(KORU_NTFY_ZELLP_SM_MIDSID));
}

// Senders on several threads never share a module id, and none is lost.
TEST(ZellpCounters, ConcurrentSendersGetDistinctIds) {
  App app;
  const int threads = 4, perThread = 100;
  std::vector<std::vector<uint32_t>> got(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) got[t].push_back(KORU_ZellP_NextIDs(1).module_id);
    });
  }
  for (auto& w : workers) w.join();
  std::set<uint32_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(static_cast<size_t>(threads * perThread), all.size());
  EXPECT_EQ(static_cast<uint32_t>(threads * perThread), KORU_ZellP_GetIDs(1).module_id);
  EXPECT_EQ(2u, KORU_ZellP_GetIDs(1).server_id);
  // The stored image is the last value.
  EXPECT_EQ(static_cast<uint32_t>(threads * perThread), Published(KORU_NTFY_ZELLP_SM_MIDSID).module_id);
  EXPECT_EQ(static_cast<uint32_t>(threads * perThread), wexhost::PublishCount(KORU_NTFY_ZELLP_SM_MIDSID));
}

// A sender's packet with the unit's key and ESN from the provisioning
// store; the receiver finds the key again by the packet's key index.
TEST(ZellpUnitValues, KeyAndEsnFromTheProvisioningStore) {
  uint8_t keys[8][16];
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < 16; ++i) keys[k][i] = static_cast<uint8_t>(0x30 + 16 * k + i);
    ASSERT_EQ(0, dps_write_item(DPS_ITEM_KEY1 + k, keys[k], 16));
  }
  ASSERT_EQ(0, dps_write_item(DPS_ITEM_ESN, "ESN12345", 8));

  uint8_t key[16];
  for (unsigned k = 0; k < 8; ++k) {
    ASSERT_EQ(0, KORU_ZellP_ReadKey(k, key));
    EXPECT_EQ(0, memcmp(keys[k], key, 16)) << k;
  }
  EXPECT_EQ(-2, KORU_ZellP_ReadKey(8, key));

  uint8_t payload[] = "status text";
  zellp_packet p{};
  p.security_mode = ZELLP_MODE_SIGN;
  p.high_bandwidth = p.response_req = p.esn_req = p.cpu = 1;
  p.cpu_key = 6;
  p.service_type = 4;
  p.cmd_ver_type = 6;
  p.status = 1;
  p.msg_id_module = 12;
  p.msg_id_server = 2;
  p.payload = payload;
  p.payload_size = p.payload_alloc_size = sizeof(payload);
  ASSERT_EQ(0, KORU_ZellP_SetUnitESN(&p));
  ASSERT_EQ(0, KORU_ZellP_ReadKey(p.cpu_key, key));
  std::vector<uint8_t> wire(sizeof(payload) + ZELLP_MAX_OVERHEAD);
  uint32_t len = static_cast<uint32_t>(wire.size());
  ASSERT_EQ(ZELLP_OK, zellp_encode_packet(wire.data(), &len, &p, key));
  EXPECT_EQ(0, memcmp(wire.data() + 7, "ESN12345", 8));

  zellp_packet d{};
  ASSERT_EQ(ZELLP_OK, zellp_decode_header(wire.data(), len, &d));
  EXPECT_EQ(6u, d.cpu_key);
  uint8_t rxKey[16];
  ASSERT_EQ(0, KORU_ZellP_ReadKey(d.cpu_key, rxKey));
  std::vector<uint8_t> back(d.payload_size);
  d.payload = back.data();
  d.payload_alloc_size = d.payload_size;
  ASSERT_EQ(ZELLP_OK, zellp_decode_packet(wire.data(), len, &d, rxKey));
  EXPECT_EQ(0, memcmp(payload, back.data(), sizeof(payload)));
  EXPECT_EQ(12u, d.msg_id_module);
  EXPECT_EQ(1, d.status);
  // Another key slot does not verify it.
  ASSERT_EQ(0, KORU_ZellP_ReadKey(5, rxKey));
  EXPECT_EQ(ZELLP_ERR_TAG_MISMATCH, zellp_decode_packet(wire.data(), len, &d, rxKey));

  // No ESN provisioned.
  const uint8_t noEsn[8] = {};
  ASSERT_EQ(0, dps_write_item(DPS_ITEM_ESN, noEsn, 8));
  EXPECT_EQ(-2, KORU_ZellP_SetUnitESN(&p));
  EXPECT_EQ(0, memcmp(p.esn, "\0\0\0\0\0\0\0\0", 8));
}
