// Minimal phone-link consumer-update thread: it starts, receives messages
// (which reach no handler yet) and stops, until the phone-link consumer
// update takes its place.
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "network/koru_network_threads.h"
#include "wex/wex_framework.h"

namespace {
eWexStatus Started(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  KORU_LOG(ZONE_INFO, "%s started", WexGetAppName(hApp));
  return eWexStatusOK;
}
eWexStatus Stopped(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  KORU_LOG(ZONE_INFO, "%s stopped", WexGetAppName(hApp));
  return eWexStatusOK;
}
}  // namespace

eWexStatus Koru_XelwayUpdateOnStart(HANDLE hApp) { return Started(hApp); }
eWexStatus Koru_XelwayUpdateOnStop(HANDLE hApp) { return Stopped(hApp); }
