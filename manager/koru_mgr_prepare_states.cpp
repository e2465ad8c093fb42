// Entry and exit actions of the states that prepare an update: "sIdle"
// (resume decisions of the first entry), "sInitiation" (the medium of the
// update, the interrogator-log step) and "sPreConsumerUpdate" (the
// manifest of packages).
#include "manager/koru_mgr.h"
#include "manager/koru_mgr_states.h"

eWexStatus CsIdle::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsIdle::WexOnEntry", [&](TORPAL_Mgr&) {});
}

eWexStatus CsIdle::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsIdle::WexOnExit", [] {});
}

eWexStatus CsInitiation::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsInitiation::WexOnEntry", [&](TORPAL_Mgr&) {});
}

eWexStatus CsInitiation::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsInitiation::WexOnExit", [] {});
}

eWexStatus CsPreConsumerUpdate::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsPreConsumerUpdate::WexOnEntry", [&](TORPAL_Mgr&) {});
}

eWexStatus CsPreConsumerUpdate::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsPreConsumerUpdate::WexOnExit", [] {});
}
