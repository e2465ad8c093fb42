// The events of the update manager's state machine. Commands from other
// threads become events through the manager's event tables; the others are
// posted by the manager's own actions, reactions and operations.
#pragma once

#include <cstdint>

enum KORU_MgrEvent : uint32_t {
  evStart = 0,  // the start event; no state has a row for it
  evCuTriggertd = 43,
  evOdl = 45,
  evValidDire = 46,
  evNetError = 47,
  evRecovErr = 48,
  evSuccess = 49,
  evIdle = 52,
  evActivate = 55,
  evCpyedPackages = 56,
  evFail = 59,
  evswitchMedium = 62,
  evCopiedInLastIgnition = 68,
  evLSTalreadyProcessed = 69,
  evswitchedMedium = 70,
  evDownload_Prior_Medium = 72,
  evWaitStopDownload = 73,
  evECallActivated = 74,
  evMovetoeCallState = 75,
  evProvisioningMedium = 76,
  evReceivedResrcReleaseRes = 79,
  evDilRespForPostDil = 80,
  evAutoSWUpdateTurnedOFF = 81,
  evUserSelCUTriggered = 82,
};

// The 23 events, in id order.
constexpr uint32_t KORU_MGR_EVENT_COUNT = 23;
extern const KORU_MgrEvent kKoruMgrEvents[KORU_MGR_EVENT_COUNT];

// The event's name ("evswitchMedium"), or "" for an id that is not one of the 23.
const char* KORU_MgrEventName(uint32_t eventId);
