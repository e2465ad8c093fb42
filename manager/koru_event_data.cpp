// Payloads of the manager's state-machine events and the null-pointer
// exception. The base class traces construction and destruction; the
// derived classes add no trace of their own.
#include "manager/koru_event_data.h"

#include "koru/koru_log.h"

CBoolData::CBoolData(uint32_t eventId, bool value) : CEventData(eventId), m_bValue(value) {}

CIntegerData::CIntegerData(uint32_t eventId, int32_t firstValue, int32_t secondValue)
    : CEventData(eventId), m_iFirstValue(firstValue), m_iSecondValue(secondValue) {}

CEnumData::CEnumData(uint32_t eventId, int32_t value) : CEventData(eventId), m_iValue(value) {}

CNullPointerException::~CNullPointerException() = default;

const char* CNullPointerException::what() const noexcept { return "Null pointer exception"; }

void KORU_LogActionException(const std::exception& error) {
  QfLog(__LINE__, ZONE_THREAD, "", "Exception %s", error.what());
}
