#include "platform/koru_unit_probes.h"

char gact_part[128] = {};
char gpass_part[128] = {};
uint8_t g_is8gbautotrigger = 0;
