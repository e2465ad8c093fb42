// Entry and exit actions of the states that run an update: "sDownload",
// "sInstallation", "sActivation", "sError" and the terminal
// "sECallActivated".
#include "manager/koru_mgr.h"
#include "manager/koru_mgr_states.h"

eWexStatus CsDownload::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsDownload::WexOnEntry", [&](TORPAL_Mgr&) {});
}

eWexStatus CsDownload::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsDownload::WexOnExit", [] {});
}

eWexStatus CsInstallation::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsInstallation::WexOnEntry", [&](TORPAL_Mgr&) {});
}

eWexStatus CsInstallation::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsInstallation::WexOnExit", [] {});
}

eWexStatus CsActivation::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsActivation::WexOnEntry", [&](TORPAL_Mgr&) {});
}

eWexStatus CsActivation::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsActivation::WexOnExit", [] {});
}

eWexStatus CsError::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsError::WexOnEntry", [&](TORPAL_Mgr&) {});
}

eWexStatus CsError::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsError::WexOnExit", [] {});
}

eWexStatus CsECallActivated::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsECallActivated::WexOnEntry", [&](TORPAL_Mgr&) {});
}

eWexStatus CsECallActivated::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsECallActivated::WexOnExit", [] {});
}
