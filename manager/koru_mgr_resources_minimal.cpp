// Minimal resource release, VHM and download pause: taken and not acted on yet.
#include "manager/koru_mgr.h"

// The handlers report eWexStatusOK without reading their handle, so even a null one is accepted,
// and a pause request returns with the medium's download, the acknowledgement timer and the
// release wait flags left as they were.
eWexStatus TORPAL_Mgr::OnwaitforResourceReleaseResponse(HANDLE) { return eWexStatusOK; }
eWexStatus TORPAL_Mgr::OnReceiveResourceReleaseResponseMap(HANDLE) { return eWexStatusOK; }
eWexStatus TORPAL_Mgr::OnReceiveResourceReleaseResponseNavVoice(HANDLE) { return eWexStatusOK; }
eWexStatus TORPAL_Mgr::OnMapTypeFound(HANDLE) { return eWexStatusOK; }
eWexStatus TORPAL_Mgr::OnStartVHMMode(HANDLE) { return eWexStatusOK; }
eWexStatus TORPAL_Mgr::OnEnteredVHMMode(HANDLE) { return eWexStatusOK; }
eWexStatus TORPAL_Mgr::OnInVHMModePopup_Utility(HANDLE) { return eWexStatusOK; }
void TORPAL_Mgr::PauseDownloadfrmCurrentMedium(uint32_t, uint32_t) {}
