// Minimal bodies of the interrogator-log thread and the outbound answer
// handler: each logs what arrives until the interrogator-log generation
// takes their place.
#include <cinttypes>
#include <vector>

#include "diagnostics/koru_interrogator.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "wex/wex_framework.h"

namespace {
// Receives on `queueName` until the queue goes away.
void ServeQueue(const char* queueName) {
  HANDLE receiver = McOpenReceiver(queueName);
  if (receiver == nullptr) {
    KORU_LOG(ZONE_ERR, "Unable to open the receiver %s", queueName);
    return;
  }
  std::vector<uint8_t> buffer(McMsgHeaderSize + 8192);
  for (;;) {
    char source[MAX_NAME_SIZE_APP] = {};
    uint32_t cmd = 0;
    eWexStatus st = McReceive(receiver, source, &cmd, static_cast<uint32_t>(buffer.size()), buffer.data());
    if (st == eWexStatusMsgTooLong || st == eWexStatusNotRunning) continue;
    if (st != eWexStatusOK) break;
    source[MAX_NAME_SIZE_APP - 1] = '\0';
    KORU_LOG(ZONE_INFO, "%s: msg 0x%" PRIX32 " from %s (%" PRIu32 " bytes) is not served", queueName, cmd,
             source, McGetLength(buffer.data()));
  }
  KORU_LOG(ZONE_INFO, "%s receiver ended", queueName);
}
}  // namespace

void* KORU_Handle_ReqstDil(void* /*arg*/) {
  ServeQueue(KORU_DIL_THREAD);
  return nullptr;
}

eWexStatus KORU_Response_for_Outbound_Data(HANDLE hApp) {
  KORU_LOG(ZONE_INFO, "Outbound diagnostic answer of %" PRIu32 " bytes is not served", WexGetMsgLength(hApp));
  return 0;
}
