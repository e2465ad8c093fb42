// ZellP message-id pairs: every packet the unit sends carries a fresh
// module id, which the backend uses to spot replays. The interrogator-log
// thread, the install thread and the consumer-update threads all advance
// them, so each change and its publication happen under the persistence
// lock.
#include <cstdint>
#include <cstring>
#include <string>

#include "formats/zellp.h"
#include "koru/koru_log.h"
#include "platform/koru_dps.h"
#include "platform/koru_identity.h"
#include "platform/koru_persist.h"

// The pairs themselves (g_ZelpIDs, g_ZelpStatusIDs) live with the other
// persisted globals.

namespace {

KORU_ZellPIDs& Pair(int which) { return which == 0 ? g_ZelpIDs : g_ZelpStatusIDs; }

// Caller holds KORU_PersistLock.
KORU_ZellPIDs AdvanceLocked(uint32_t module_id, uint32_t server_id, int which) {
  KORU_ZellPIDs& pair = Pair(which);
  pair.module_id = pair.module_id == UINT32_MAX ? 1u : module_id + 1u;
  pair.server_id = server_id;
  // The advanced pair is used all the same; its next publication stores it.
  if (KORU_PublishNotification_ZellPModIDServerID(which) != eKoruStatusOK)
    KORU_LOG(ZONE_ERR, "The advanced ZellP ids were not stored");
  // The log shows the ids as the backend's signed view (-1 for all bits).
  if (which == 0) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Incremented Module ID = %d\t Server ID = %d",
             static_cast<int>(pair.module_id), static_cast<int>(pair.server_id));
  } else {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Incremented [Status Message] Module ID = %d\t Server ID = %d",
             static_cast<int>(pair.module_id), static_cast<int>(pair.server_id));
  }
  return pair;
}

}  // namespace

KORU_ZellPIDs KORU_ZellP_AdvanceIDs(uint32_t module_id, uint32_t server_id, int which) {
  KORU_PersistLock lock;
  return AdvanceLocked(module_id, server_id, which);
}

KORU_ZellPIDs KORU_ZellP_NextIDs(int which) {
  KORU_PersistLock lock;
  const KORU_ZellPIDs current = Pair(which);
  return AdvanceLocked(current.module_id, current.server_id, which);
}

KORU_ZellPIDs KORU_ZellP_GetIDs(int which) {
  KORU_PersistLock lock;
  return Pair(which);
}

void KORU_Incrmnt_ZellP_ModID_SerVerID(int module_id, int server_id, int which) {
  KORU_ZellP_AdvanceIDs(static_cast<uint32_t>(module_id), static_cast<uint32_t>(server_id), which);
}

int KORU_ZellP_ReadKey(unsigned cpu_key, uint8_t key[ZELLP_KEY_SIZE]) {
  if (!key) return -2;
  memset(key, 0, ZELLP_KEY_SIZE);
  if (cpu_key > 7) return -2;
  if (dps_read_item(DPS_ITEM_KEY1 + cpu_key, key, ZELLP_KEY_SIZE) != 0) {
    memset(key, 0, ZELLP_KEY_SIZE);
    return -2;
  }
  return 0;
}

int KORU_ZellP_SetUnitESN(zellp_packet* pkt) {
  if (!pkt) return -2;
  memset(pkt->esn, 0, sizeof(pkt->esn));
  const std::string esn = KORU_Get_ESN_DPS();
  if (esn.empty()) return -2;
  memcpy(pkt->esn, esn.data(), esn.size() < sizeof(pkt->esn) ? esn.size() : sizeof(pkt->esn));
  return 0;
}
