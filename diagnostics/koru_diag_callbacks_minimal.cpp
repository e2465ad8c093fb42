// Minimal diagnostic-command and MAC-address handlers: each logs what
// arrived and answers nothing until the interrogation takes its place.
#include <cinttypes>

#include "diagnostics/koru_diag_callbacks.h"
#include "koru/koru_log.h"
#include "wex/wex_framework.h"

namespace {
// Stands in for the real diagnostic and MAC handlers: each entry point passes its own name and the
// application handle to one shared function, which logs the message's id, sender and length and
// returns 0. The payload is not read, no answer is sent and the data blob is not touched, so a
// requester gets nothing back.
eWexStatus NotServed(const char* handler, HANDLE hApp) {
  // A null sender is logged as an empty string, because "%s" must not be given a null pointer.
  KORU_LOG(ZONE_INFO, "%s: msg 0x%" PRIX32 " from %s (%" PRIu32 " bytes) is not served", handler,
           WexGetMsgProtocol(hApp), WexGetMsgSrc(hApp) ? WexGetMsgSrc(hApp) : "", WexGetMsgLength(hApp));
  return 0;
}
}  // namespace

// `__func__` has to be written in each handler; inside NotServed it would give that function's
// name for every message.
eWexStatus KORU_PartitionChecksumCB(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_PartitionChecksumResponder(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_SetProvisionData(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_GetProvisionCRC(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_ReadEolVersion(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_ReadCCPUImageVersion(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_Provisioning_Event1_DiagnosticCB(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_EMBEDDED_CONSUMER_PART_NUMBER_1_DiagnosticCB(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_EMBEDDED_CONSUMER_PART_NUMBER_2_DiagnosticCB(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_CCPU_PART_NUMBER_DiagnosticCB(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_ECU_SERIAL_NUMBER_DiagnosticCB(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_OS_VERSION_DATA_DiagnosticCB(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_DIL_UpdateBtMAC(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_DIL_UpdateWfMAC(HANDLE hApp) { return NotServed(__func__, hApp); }
