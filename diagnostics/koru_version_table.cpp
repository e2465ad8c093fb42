/*
 * Collects the versions of a fixed list of components into one binary table and sends it to the
 * HMI. The builder looks up each component's values by name and packs an entry for those that have
 * a part number, so the entries stand without gaps from the front. The sender does not use the
 * returned count: it sends the full table, whose unused entries are zero.
 */
#include "diagnostics/koru_version_table.h"

#include <cstring>
#include <string>

#include "formats/koru_version_store.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "platform/koru_messaging.h"

namespace {

const char* const kComponents[] = {"Application", "Voice", "Gracenotes", "Map", "Nav_Voice"};
static_assert(sizeof(kComponents) / sizeof(kComponents[0]) <= KORU_VT_ENTRIES, "components fit the table");

// Copies `text` into a field of `size` bytes, cut to size - 1 characters;
// the rest of the field stays zero.
void PutField(uint8_t* field, size_t size, const std::string& text) {
  // With a field of 24 bytes, a text of 30 characters is cut to 23 and the last byte holds the
  // zero.
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(field, text.data(), n);
  field[n] = 0;
}

}  // namespace

size_t KORU_BuildVersionTable(uint8_t* table) {
  memset(table, 0, KORU_VERSION_TABLE_SIZE);
  size_t count = 0;
  for (const char* component : kComponents) {
    const std::string kpn = KORU_Get_Inf_Data(component, KORU_INF_TAG_KPN);
    // A component without this value takes no entry, and the next one moves up into its place.
    if (kpn.empty()) continue;
    std::string version = KORU_Get_Inf_Data(component, KORU_INF_TAG_VERSION);
    const size_t underscore = version.find('_');
    // Drops everything up to the first underscore: "AB_1.2" becomes "1.2", "A_B_2" becomes "B_2".
    // A text without one is kept whole.
    if (underscore != std::string::npos) version.erase(0, underscore + 1);
    uint8_t* entry = table + count * KORU_VT_ENTRY_SIZE;
    PutField(entry + KORU_VT_KPN_OFFSET, KORU_VT_KPN_SIZE, kpn);
    PutField(entry + KORU_VT_VERSION_OFFSET, KORU_VT_VERSION_SIZE, version);
    PutField(entry + KORU_VT_HASH_OFFSET, KORU_VT_HASH_SIZE, KORU_Get_Inf_Data(component, KORU_INF_TAG_FILE1_HASH));
    ++count;
  }
  return count;
}

eWexStatus KORU_HMI_SendVersionData(HANDLE) {
  KORU_LOG_ENTER();
  uint8_t table[KORU_VERSION_TABLE_SIZE];
  KORU_BuildVersionTable(table);
  if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_MSG_VERSION_TABLE, sizeof(table), table) == eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "Sent the message %x successfully to HMI", KORU_MSG_VERSION_TABLE);
  } else {
    KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI", KORU_MSG_VERSION_TABLE);
  }
  KORU_LOG_EXIT();
  return 0;
}
