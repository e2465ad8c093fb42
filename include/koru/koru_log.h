// Logging through the framework logger, with the zones of the service.
#pragma once

#include "wex/qf_log.h"

enum KORU_LogZone : int {
  ZONE_HSM = 5,
  ZONE_FUNC = 11,
  ZONE_USB = 13,
  ZONE_INFO = 29,
  ZONE_WARN = 30,
  ZONE_ERR = 31,
  ZONE_DM_STATS = 20,
  ZONE_DM_ERR = 23,
  ZONE_DM_PROGRESS = 24,
  ZONE_DM_FUNC = 25,
  ZONE_DM_HEADERS = 26,
  ZONE_ODL_INFO = 32,
  ZONE_ODL_ERR = 33,
  ZONE_CLOUD_INFO = 35,
  ZONE_CLOUD_FUNC = 36,
  ZONE_CLOUD_ERR = 37,
  ZONE_XELWAY_DL = 40,
  ZONE_LST_FUNC = 50,
  ZONE_LST_INFO = 51,
  ZONE_LST_ERR = 52,
  ZONE_DETAIL = 53,
  ZONE_WRITE_PATROL = 54,
  ZONE_THREAD = 55,
};

// QfLog with the calling function's own name and line.
#define KORU_LOG(zone, ...) QfLog(__LINE__, (zone), __func__, __VA_ARGS__)
#define KORU_LOG_ENTER() QfLog(__LINE__, ZONE_FUNC, __func__, "+")
#define KORU_LOG_EXIT() QfLog(__LINE__, ZONE_FUNC, __func__, "-")
