// Basic types of the application framework stand-in.
#pragma once

#include <cstdint>

typedef int32_t eWexStatus;

// Framework status values. The service itself relies only on 0 meaning
// success; the other values are this stand-in's own.
constexpr eWexStatus eWexStatusOK = 0;
constexpr eWexStatus eWexStatusFail = -1;
constexpr eWexStatus eWexStatusInvldParam = 3;
constexpr eWexStatus eWexStatusInvldHandle = 4;
constexpr eWexStatus eWexStatusNotFound = 5;
constexpr eWexStatus eWexStatusMsgTooLong = 6;
constexpr eWexStatus eWexStatusExists = 7;
constexpr eWexStatus eWexStatusNotRunning = 8;
constexpr eWexStatus eWexStatusDebugDump = 13;
constexpr eWexStatus eWexStatusTimeout = 14;  // a timed receive saw no message

// Opaque handle: application, child thread, queue sender or receiver,
// service, session, timer.
typedef void* HANDLE;

typedef eWexStatus (*CbFuncPtr)(HANDLE hApp);

// Longest queue, sender or notification name, with its NUL.
constexpr uint32_t MAX_NAME_SIZE_APP = 64;
constexpr uint32_t MAX_STRING_SIZE_NOTIFICATION = 64;

// Dispatcher rows.
struct _WexProtocolCallbackHandler {
  uint32_t iCmd;
  CbFuncPtr callBack;
};

struct _WexProtocolEvent {
  uint32_t iCmd;
  uint32_t iEventId;
};

struct _WexNotificationCallbackHandler {
  char cNotification[MAX_STRING_SIZE_NOTIFICATION];
  CbFuncPtr callBack;
};

// Kinds of a registered notification (the third column of
// _WexNotificationsList). See wex/wex_notifications.h for what each means to
// a subscriber.
constexpr uint32_t eWexNotificationEvent = 0;            // only to present subscribers
constexpr uint32_t eWexNotificationState = 1;            // last value also to late subscribers
constexpr uint32_t eWexNotificationPersistedState = 2;   // a state kept by "QF_NPPService" across runs
constexpr uint32_t eWexNotificationImmediatePersisted = 4;  // registered by WexNPRegisterImmediatePersistNotification

struct _WexNotificationsList {
  char cNotification[MAX_STRING_SIZE_NOTIFICATION];
  uint32_t uiMaxLength;
  uint32_t persType;  // one of the kinds above
};
