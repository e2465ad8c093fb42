// The identity helpers that work on the persisted records.
#include <cstdio>
#include <cstring>

#include "koru/koru_log.h"
#include "platform/koru_identity.h"
#include "platform/koru_persist.h"

namespace {

// Copies at most 199 characters and always terminates. Bytes behind the terminator keep their old
// content.
void CopyField(char (&field)[200], const char* text) {
  size_t n = strnlen(text, sizeof(field) - 1);
  memcpy(field, text, n);
  field[n] = '\0';
}

}  // namespace

void KORU_SendSWCheckdateInfo() {
  char date[200];
  char timeText[200];
  {
    // Covers reading the date and filling the shared record, so both texts come from one state.
    // The lock is recursive, so callers may already hold it.
    KORU_PersistLock lock;
    if (!ObjSystem_date) {
      KORU_LOG(ZONE_ERR, "SystemDate not created: last update check not reported");
      return;
    }
    const SystemDate& d = *ObjSystem_date;
    // Zero padding fixes the widths: 7 March 2024, 09:05:02 gives "20240307" and "090502".
    snprintf(date, sizeof(date), "%04d%02d%02d", d.year, d.month, d.day);
    snprintf(timeText, sizeof(timeText), "%02d%02d%02d", d.hour, d.minute, d.second);
    CopyField(g_LastUpdateCheckData.date, date);
    CopyField(g_LastUpdateCheckData.time, timeText);
  }
  // Reported again at the next check.
  if (KORU_PublishNotification_LastUpdateCheckData() != eKoruStatusOK)
    KORU_LOG(ZONE_ERR, "The last update check was not reported");
  KORU_LOG(ZONE_INFO, "Persisted data: Check Last update = %s at %s", date, timeText);
}

// The pair is built locally and assigned whole under the lock, so code reading under that lock
// never sees half a reset.
void KORU_SetDefaultZellPMIDSID(int which) {
  KORU_ZellPIDs ids;
  ids.module_id = 0;
  ids.server_id = 2;
  {
    KORU_PersistLock lock;
    if (which == 0) g_ZelpIDs = ids;
    else g_ZelpStatusIDs = ids;
  }
  KORU_LOG(ZONE_INFO, "Default Values: Module ID = %d\t Server ID = %d", static_cast<int>(ids.module_id),
           static_cast<int>(ids.server_id));
}
