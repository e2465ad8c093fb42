// Minimal pre-installation, its outcome and post-installation: no directive
// is parsed yet and no revoke list read; the space check (or the resume's
// cache paths) decides, and the copy or download reports plainly.
#include "installer/koru_install_steps.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "platform/koru_messaging.h"

namespace {
void SendDownloadFail(uint32_t code, uint32_t phase) {
  const KORU_ErrorInfo info{code, phase, 0};
  KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_INSTALL_THREAD, EKORU_Manager_DownloadFail, sizeof(info), &info);
}
}  // namespace

KORU_ErrorCode KORU_Installer::koru_instlprocess_pre_installation(uint8_t resume) {
  return resume ? set_resume_copy_path() : validate_available_space();
}

eWexStatus koru_handle_pre_installation_errors(KORU_Installer* installer, uint32_t code, uint32_t /*packageKind*/) {
  if (code != KORU_SUCCESS) {
    SendDownloadFail(code, KORU_PHASE_PRE_INSTALLATION);
    return eKoruStatusOK;
  }
  const uint32_t result = installer->DownloadPackages();
  if (result == KORU_SUCCESS) {
    KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_INSTALL_THREAD, EKORU_Manager_DownloadSuccess, 0, nullptr);
  } else if (result != DWNLD_BY_CALLBACK) {
    SendDownloadFail(result, KORU_PHASE_DOWNLOAD);
  }
  return eKoruStatusOK;
}

int koru_instlprocess_post_installation(KORU_Installer* /*installer*/, uint32_t result) {
  KORU_LOG(ZONE_INFO, "Post-installation after result %u", result);
  return 0;
}
