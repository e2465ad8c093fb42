/*
 * Attaches a list of handler tables to an application's dispatcher, and detaches the application's
 * own service.
 */
#include "platform/koru_handler_table.h"

#include "koru/koru_types.h"

eWexStatus KORU_AttachHandlerTables(HANDLE hApp, const KORU_HandlerTable* tables, size_t count,
                                    KORU_TableFailureLog logFailure) {
  eWexStatus result = eWexStatusOK;
  for (size_t i = 0; i < count; ++i) {
    const KORU_HandlerTable& table = tables[i];
    // A table with callbacks set never has its events attached.
    const eWexStatus status = table.callbacks
                                  ? WexAttachCallbacksToDispatcher(hApp, table.sender, table.callbacks, table.rows)
                                  : WexAttachHSMEventsToDispatcher(hApp, table.sender, table.events, table.rows);
    // A failure does not stop the loop; later tables are still attached.
    if (status == eWexStatusOK) continue;
    if (logFailure) logFailure(table, status);
    // The exact status reaches only `logFailure`; the caller gets one general failure.
    result = eKoruStatusFail;
  }
  return result;
}

eWexStatus KORU_DetachOwnTable(HANDLE hApp) {
  const char* name = WexGetAppName(hApp);
  if (name == nullptr) return eKoruStatusNullObject;
  return WexDetachServiceFromDispatcher(hApp, name);
}
