#include "platform/koru_globals.h"

char vindata[KORU_VIN_SIZE] = {};
char APP_KPN[KORU_APP_TEXT_SIZE] = {};
char APP_OS_VERSION[KORU_APP_TEXT_SIZE] = {};
