// Minimal write patrol: the start is logged and reported as done until the
// patrol pass of the installation engine takes its place.
#include "installer/koru_write_patrol.h"

#include "koru/koru_ids.h"
#include "koru/koru_log.h"

int StartWritePatrolThread() {
  KORU_LOG(ZONE_WRITE_PATROL, "%s start requested; no patrol pass is run", KORU_WRITE_PATROL_THREAD);
  return 0;
}
