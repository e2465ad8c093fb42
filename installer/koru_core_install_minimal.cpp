// Minimal version validation and core installation: nothing is installed
// yet, so every installation ends as not installed (INSTALL_ERROR), never as
// a success.
#include "installer/koru_install_steps.h"

KORU_ErrorCode koru_instlprocess_valdiate_version(KORU_Installer* /*installer*/) { return KORU_SUCCESS; }

KORU_ErrorCode koru_instlprocess_core_installation(KORU_Installer* /*installer*/) { return INSTALL_ERROR; }
