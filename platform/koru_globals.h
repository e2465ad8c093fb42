// Process-wide identity texts shared by several threads, plain memory
// without locks.
#pragma once

#include <cstddef>

// The vehicle identification number last received from the CAN shadow: 17
// characters and a NUL; all zero until the first valid VIN.
constexpr size_t KORU_VIN_SIZE = 18;
extern char vindata[KORU_VIN_SIZE];

// The application's part number and OS version as the unit reports them: at
// most 24 characters and a NUL each.
constexpr size_t KORU_APP_TEXT_SIZE = 25;
extern char APP_KPN[KORU_APP_TEXT_SIZE];
extern char APP_OS_VERSION[KORU_APP_TEXT_SIZE];
