// Payloads of the update manager's state-machine events and the exception
// that state actions and reactions throw when a handle or object they need
// is missing.
//
// Every payload is created with new and handed at once to a CEventDataPtr;
// the last copy deletes it. A reader recovers the derived type with
// KORU_PayloadAs (a dynamic cast); a null payload or one of another type
// carries no value for that reader.
//
// Every entry action, exit action and reaction runs its whole body inside
// one try block catching std::exception; a null state, application handle
// or manager is turned into CNullPointerException (KORU_ThrowIfNull). The
// handler logs "Exception %s" and ends the action: -2 from an entry or exit
// action, a null state from a reaction. What the body did before the throw
// stays done. KORU_GuardedAction and KORU_GuardedReaction wrap a body in
// exactly that convention:
//
//   eWexStatus CsError::WexOnEntry(CEventDataPtr e) {
//     return KORU_GuardedAction([&] {
//       TORPAL_Mgr* mgr = KORU_ThrowIfNull(Manager());
//       ...
//       return eWexStatusOK;
//     });
//   }
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <exception>
#include <vector>

#include "wex/wex_event_data.h"
#include "wex/wex_hsm.h"
#include "koru/koru_types.h"
#include "wex/wex_types.h"

// An event with a truth value (the resume flag of evCopiedInLastIgnition).
class CBoolData : public CEventData {
 public:
  CBoolData(uint32_t eventId, bool value);
  bool GetValue() const { return m_bValue; }

  bool m_bValue;
};

// An event with two signed values (the current and the chosen medium of
// evswitchMedium, the provisioning medium twice in evProvisioningMedium).
class CIntegerData : public CEventData {
 public:
  CIntegerData(uint32_t eventId, int32_t firstValue, int32_t secondValue);
  int32_t GetFirstValue() const { return m_iFirstValue; }
  int32_t GetSecondValue() const { return m_iSecondValue; }

  int32_t m_iFirstValue;
  int32_t m_iSecondValue;
};

// An event with one enumerated value (the download error code of evNetError).
class CEnumData : public CEventData {
 public:
  CEnumData(uint32_t eventId, int32_t value);
  int32_t GetValue() const { return m_iValue; }

  int32_t m_iValue;
};

// An event raised by a message, with that message's bytes (0x713 behind
// evOdl, 0x710 behind evFail, 0x71C behind evReceivedResrcReleaseRes). The
// action the event enters reads the message from here, so it reads the same
// bytes whichever message the dispatcher holds when the action runs.
class CMessageData : public CEventData {
 public:
  // Copies the message the thread `hApp` is dispatching now; one whose
  // bytes cannot be read keeps its length and no bytes.
  CMessageData(uint32_t eventId, HANDLE hApp);
  uint32_t GetLength() const { return m_uiLength; }
  // Copies the message into `dest` when it has exactly `size` bytes and
  // they were read.
  [[nodiscard]] bool ReadExactly(void* dest, uint32_t size) const;

  uint32_t m_uiLength;
  std::vector<uint8_t> m_data;
};

// evNetError for a failed download: the code, as every CEnumData carries
// it, and the whole record for the error state.
class CErrorInfoData : public CEnumData {
 public:
  CErrorInfoData(uint32_t eventId, const KORU_ErrorInfo& info);
  const KORU_ErrorInfo& GetInfo() const { return m_info; }

  KORU_ErrorInfo m_info;
};

// Posts `eventId` with the message being dispatched as its data into the
// state machine of the thread `hApp`, as an event row posts its bare event:
// nothing happens while the thread has no state machine.
eWexStatus KORU_PostMessageEvent(HANDLE hApp, uint32_t eventId);

// Thrown by value when a needed pointer is null; carries no data.
class CNullPointerException : public std::exception {
 public:
  CNullPointerException() = default;
  ~CNullPointerException() override;
  const char* what() const noexcept override;  // "Null pointer exception"
};

// The payload as a `T`, or null when there is none or it is of another type.
template <typename T>
const T* KORU_PayloadAs(const CEventDataPtr& eventData) {
  return dynamic_cast<const T*>(eventData.get());
}

// Makes a payload of type `T` owned by a new shared pointer.
template <typename T, typename... Args>
CEventDataPtr KORU_MakeEvent(Args... args) {
  return CEventDataPtr(new T(args...));
}

// `pointer` itself, or CNullPointerException when it is null.
template <typename T>
T* KORU_ThrowIfNull(T* pointer) {
  if (pointer == nullptr) throw CNullPointerException();
  return pointer;
}

// Logs a caught exception as every state action does: "Exception %s" with
// what() in zone 55, without a function name.
void KORU_LogActionException(const std::exception& error);

// Runs an entry or exit action's body (returning eWexStatus); an exception
// is logged and gives -2.
template <typename Body>
eWexStatus KORU_GuardedAction(Body&& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    KORU_LogActionException(error);
    return eKoruStatusFail;
  }
}

// Runs a reaction's body (returning the state that is active afterwards);
// an exception is logged and gives a null state.
template <typename Body>
CWexState* KORU_GuardedReaction(Body&& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    KORU_LogActionException(error);
    return nullptr;
  }
}
