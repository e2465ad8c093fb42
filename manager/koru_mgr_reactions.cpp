// The ten reactions of the update manager: events handled in a state
// without leaving it. Each usually posts a follow-up event that then moves
// the machine on.
#include "manager/koru_mgr.h"
#include "manager/koru_mgr_states.h"

CWexState* COnCuTriggertdInIdle::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnCuTriggertdInIdle", [&](CWexState&, TORPAL_Mgr&) {});
}

CWexState* COnPriortiseMediumFoundInInitiation::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnPriortiseMediumFoundInInitiation", [&](CWexState&, TORPAL_Mgr&) {});
}

CWexState* COnPriortiseMediumFoundInPreCU::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnPriortiseMediumFoundInPreCU", [&](CWexState&, TORPAL_Mgr&) {});
}

CWexState* COnSoftwareUpdateNotFound::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnSoftwareUpdateNotFound", [&](CWexState&, TORPAL_Mgr&) {});
}

CWexState* COnReceiveResrcReleaseResp::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnReceiveResrcReleaseResp", [&](CWexState&, TORPAL_Mgr&) {});
}

CWexState* COnPauseDownload::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnPauseDownload", [&](CWexState&, TORPAL_Mgr&) {});
}

CWexState* COnECallactivedDuringDowload::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnECallactivedDuringDowload", [&](CWexState&, TORPAL_Mgr&) {});
}

CWexState* COnECallactivedDuringInstall::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnECallactivedDuringInstall", [&](CWexState&, TORPAL_Mgr&) {});
}

CWexState* COnECallactivedDuringPreCUorIdle::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnECallactivedDuringPreCUorIdle", [&](CWexState&, TORPAL_Mgr&) {});
}

CWexState* COnDilResponsePostDil::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnDilResponsePostDil", [&](CWexState&, TORPAL_Mgr&) {});
}
