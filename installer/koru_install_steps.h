// The steps of an update that the download and install commands run, in
// order: pre-installation (KORU_Installer::koru_instlprocess_pre_installation)
// and its outcome, which starts the copy or download; then, on the install
// request, version validation, the core installation and post-installation.
#pragma once

#include <cstdint>

#include "installer/koru_installer.h"
#include "koru/koru_types.h"
#include "wex/wex_types.h"

// Routes the pre-installation code `code` of a download request whose
// second word is `packageKind` (10, or 6 / 7 after a resource release): the
// directive was processed already, a resource release is needed, the
// download fails, or the copy or download starts. 0 or -2.
eWexStatus koru_handle_pre_installation_errors(KORU_Installer* installer, uint32_t code, uint32_t packageKind);

// Reports the copy or download's code `code` to the manager: 0x70C and the
// copy flag stored for 0; nothing for DWNLD_BY_CALLBACK (the installer
// reports later); otherwise 0x70D {code, 1, 0}, closing an open transaction.
void HandleDownloadErrors(KORU_Installer* installer, uint32_t code);

// Asks module `module` (KORU_MOD_NAV or KORU_MOD_VCA) to release its
// resources (0x7500). 0, or -2 when the send failed.
eWexStatus RequestReleaseFrmOtherModules(KORU_Installer* installer, int32_t module);

// Reads and checks the version file of every package of the section: 0, or
// the code that stops the installation (reported as phase 3).
KORU_ErrorCode koru_instlprocess_valdiate_version(KORU_Installer* installer);

// Installs the packages of the section: 0 success, INSTL_PAUSED_POPUP_UTILITY
// when a pop-up utility paused it, any other code failure.
KORU_ErrorCode koru_instlprocess_core_installation(KORU_Installer* installer);

// Ends the update after the core installation with `result`: clears the
// progress and the cached packages and, after a success, completes it
// (HMI, directive rename, reboot). Always 0.
int koru_instlprocess_post_installation(KORU_Installer* installer, uint32_t result);
