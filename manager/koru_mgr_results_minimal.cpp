// Minimal download and installation results: taken and not acted on yet.
#include "manager/koru_mgr.h"

eWexStatus TORPAL_Mgr::OnErrorInDownload(HANDLE) { return eWexStatusOK; }
eWexStatus TORPAL_Mgr::OnInstallationSuccess(HANDLE) { return eWexStatusOK; }
