// Notifications and the persistence service "QF_NPPService".
//
// A notification is a named value that one application publishes and any
// framework thread subscribes to with a callback. Each publication reaches a
// subscriber as one message on the subscriber's own thread, handled like any
// other message (one at a time, in queue order); inside the callback the
// message calls (WexGetMsgLength, WexGetMsgData, WexGetMsgSrc) read the
// published data and the publisher's name, and WexGetLastNotification names
// the notification.
//
// Policies of this framework (tests/host/notifications_test.cpp holds them):
//
//  * Publication before registration. WexNPPublishNotification and
//    NPPublishNotification of a name that no one has registered fail with
//    eWexStatusNotFound; nothing is delivered, stored or remembered. Data
//    longer than the registered maximum fails with eWexStatusMsgTooLong and
//    changes nothing either.
//
//  * Late subscription. A subscriber always receives every publication made
//    after its subscription. What was published before depends on the kind
//    the notification was registered with:
//      - eWexNotificationEvent (0): nothing of the past;
//      - eWexNotificationState (1), eWexNotificationPersistedState (2) and
//        immediate persisted records: the last published value, once, as a
//        message queued to the subscriber at the moment of subscription (so
//        it is handled after the current message, never inside the
//        subscribe call). Only the callback that was just subscribed runs
//        for that message.
//    Notifications of other head-unit services (published by fake peers in
//    tests) are state notifications unless the peer says otherwise.
//
//  * Double subscription. A thread may subscribe several callbacks to one
//    name: each publication is then one message that calls every callback
//    of that name, in the order in which they were first subscribed.
//    Subscribing the same (name, callback) pair again adds nothing: the
//    callback still runs once per publication. For a state notification the
//    repeated subscription does deliver the last value again to that
//    callback (a subscription is also a request for the current value).
//
//  * Persistence. The records registered with
//    WexNPRegisterImmediatePersistNotification, and notifications registered
//    with kind eWexNotificationPersistedState, are stored by "QF_NPPService"
//    at every successful publication, inside the call, before it returns:
//    written to a sibling file, flushed, renamed over the record's file and
//    the directory flushed, so a power loss leaves either the old or the new
//    image. The files live in the unit's own state (unit::StatePath
//    "nps/cat<category>/"), so the next run on the same unit (a fresh
//    process, or the same process after wexhost::Reset()) reads them back.
//    A record's category is the one in force when it is published (1 by
//    default, 16 after WexNPSetPersistentNotfnType); it is read back with
//    the same category, and a read with another category finds nothing.
//    Outside a unit records are kept in memory only.
//
//  * Reading back. NPSynchronousReadPersistentData copies the stored bytes
//    at once. WexNPReadPersistedData answers later, as a message on the
//    asking thread from "QF_NPPService": command 24 carrying the stored
//    bytes, during which WexGetLastNotification names the record, or
//    command 33 carrying the record's name (64 bytes, NUL-padded) when
//    nothing is stored under that name.
#pragma once

#include <cstdint>

#include "wex/wex_types.h"

// The persistence service's queue name and its answers.
constexpr const char* kWexNPPServiceName = "QF_NPPService";
constexpr uint32_t NPS_GET_PERS_DATA_ACK = 24;
constexpr uint32_t NPS_GET_PERS_DATA_FAILED_ACK = 33;

// Persistence categories (_EWexPersistCategory).
enum _EWexPersistCategory : uint32_t {
  eWexPersistCategoryDefault = 1,
  eWexPersistCategoryFactory = 16,
};

// ---------------------------------------------------------------------------
// Own notifications.

// Registers `count` notifications published by the application `hApp`.
// Registering a name again with the same publisher updates its size and
// kind; a name registered by another application is refused
// (eWexStatusExists) and the rows before it stay registered.
eWexStatus WexNPRegisterNotifications(HANDLE hApp, const _WexNotificationsList* list, uint32_t count);

// Publishes `length` bytes of `data` under `name` (registered before).
eWexStatus WexNPPublishNotification(HANDLE hApp, const char* name, const void* data, uint32_t length);

// Publishes through a sender opened on "QF_NPPService"; `publisher` is the
// publishing application's name. Refused when `hSender` is not a sender to
// the persistence service.
eWexStatus NPPublishNotification(HANDLE hSender, const char* publisher, const char* name,
                                 const void* data, uint32_t length);

// ---------------------------------------------------------------------------
// Subscriptions of the calling framework thread `hApp`.
eWexStatus WexSubscribeNotificationWithCallback(HANDLE hApp, const char* name, CbFuncPtr callback);
eWexStatus WexSubscribeNotificationsWithCallback(HANDLE hApp,
                                                 const _WexNotificationCallbackHandler* rows,
                                                 uint32_t count);
// Same as WexSubscribeNotificationsWithCallback in this framework (the
// dispatcher rows and the subscription are one thing here).
eWexStatus WexAttachNotificationCallbacksToDispatcher(HANDLE hApp,
                                                      const _WexNotificationCallbackHandler* rows,
                                                      uint32_t count);
// Removes every callback of `name` on `hApp`.
eWexStatus WexUnsubscribeNotification(HANDLE hApp, const char* name);

// Name of the notification whose message `hApp` is handling (a published
// notification, or the record answered with command 24); null when the
// current message carries none.
const char* WexGetLastNotification(HANDLE hApp);

// ---------------------------------------------------------------------------
// Persistence.

// Registers an immediate persisted record of at most `maxLength` bytes,
// published by `hApp`, in category 1. `delay` is accepted and unused (the
// record is always stored at once).
eWexStatus WexNPRegisterImmediatePersistNotification(HANDLE hApp, const char* name, uint32_t maxLength,
                                                     uint32_t delay);
// Sets the category (1 or 16) in which the record is stored from now on.
eWexStatus WexNPSetPersistentNotfnType(HANDLE hApp, const char* name, uint32_t category);

// Copies the stored record `name` of `category` into `data`. Fails
// (eWexStatusNotFound) when nothing is stored, and refuses a stored record
// longer than `length` (eWexStatusMsgTooLong) without writing anything; a
// shorter record fills only its own bytes.
eWexStatus NPSynchronousReadPersistentData(const char* appName, const char* name, void* data,
                                           uint32_t length, uint32_t category);

// Asks for the stored record `name` (category 1 or 16, whichever holds it,
// the default category first); answered later with command 24 or 33 on
// `hApp`'s thread.
eWexStatus WexNPReadPersistedData(HANDLE hApp, const char* name);
