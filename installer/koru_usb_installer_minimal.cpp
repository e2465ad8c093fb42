// Minimal USB installer factory: there is no USB installer yet, so update
// types 0 and 1 find none.
#include "installer/koru_install_thread.h"

std::unique_ptr<KORU_Installer> KORU_MakeUsbInstaller() { return nullptr; }
