// Minimal consumer-update manifest cache and transaction recovery: no
// manifest is compared, nothing resumes, no trigger is recorded yet.
#include "manager/koru_mgr.h"

eWexStatus TORPAL_Mgr::ValidateWXManifestFile(HANDLE) { return eWexStatusOK; }
eWexStatus TORPAL_Mgr::OnUserSelCUTriggeredInfo(HANDLE) { return eWexStatusOK; }
eWexStatus TORPAL_Mgr::OnCUTriggeredInfo(HANDLE) { return eWexStatusOK; }
eWexStatus TORPAL_Mgr::CompareManifestUpdateCache() { return eWexStatusOK; }
eWexStatus TORPAL_Mgr::RenameWXManifestFile() { return eWexStatusOK; }
bool TORPAL_Mgr::IsResumeUpdate() { return false; }
bool TORPAL_Mgr::IsResume_WifiProv() { return false; }
bool TORPAL_Mgr::HandleTransaction() { return false; }
bool TORPAL_Mgr::IsPOstDilToCloud() { return false; }
uint32_t TORPAL_Mgr::Get_lastSession_UpdateType() const { return KORU_MODE_NONE; }
