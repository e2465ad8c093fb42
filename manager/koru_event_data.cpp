// Payloads of the manager's state-machine events and the null-pointer
// exception. The base class traces construction and destruction; the
// derived classes add no trace of their own.
#include "manager/koru_event_data.h"

#include <cstring>

#include "koru/koru_log.h"
#include "wex/wex_framework.h"

CBoolData::CBoolData(uint32_t eventId, bool value) : CEventData(eventId), m_bValue(value) {}

CIntegerData::CIntegerData(uint32_t eventId, int32_t firstValue, int32_t secondValue)
    : CEventData(eventId), m_iFirstValue(firstValue), m_iSecondValue(secondValue) {}

CEnumData::CEnumData(uint32_t eventId, int32_t value) : CEventData(eventId), m_iValue(value) {}

// Relies on m_uiLength being declared before m_data: members are initialised in declaration order,
// so the length is known when it sizes the vector.
CMessageData::CMessageData(uint32_t eventId, HANDLE hApp)
    : CEventData(eventId), m_uiLength(WexGetMsgLength(hApp)), m_data(m_uiLength) {
  // Emptying the vector marks a failed read while the length stays: a 12-byte message that could
  // not be read has length 12 and no bytes, so ReadExactly refuses it. An empty message needs no
  // read and still matches a size of 0.
  if (m_uiLength != 0 && WexGetMsgData(hApp, m_data.data(), m_uiLength) != eWexStatusOK) m_data.clear();
}

bool CMessageData::ReadExactly(void* dest, uint32_t size) const {
  if (m_uiLength != size || m_data.size() != size) return false;
  if (size != 0) memcpy(dest, m_data.data(), size);
  return true;
}

// The code goes into the CEnumData base as well, so a reader asking KORU_PayloadAs for CEnumData
// gets it without knowing this type.
CErrorInfoData::CErrorInfoData(uint32_t eventId, const KORU_ErrorInfo& info)
    : CEnumData(eventId, static_cast<int32_t>(info.error_code)), m_info(info) {}

eWexStatus KORU_PostMessageEvent(HANDLE hApp, uint32_t eventId) {
  CWexHSM* machine = WexGetStateMachine(hApp);
  if (machine == nullptr) return eWexStatusOK;
  return machine->WexPostEvent(CEventDataPtr(new CMessageData(eventId, hApp)));
}

CNullPointerException::~CNullPointerException() = default;

const char* CNullPointerException::what() const noexcept { return "Null pointer exception"; }

void KORU_LogActionException(const std::exception& error) {
  QfLog(__LINE__, ZONE_THREAD, "", "Exception %s", error.what());
}
