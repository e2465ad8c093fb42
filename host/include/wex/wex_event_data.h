// The payload of a state-machine event: its id, and in derived classes of
// the application a small value. Payloads travel as
// boost::shared_ptr<CEventData>; a reader recovers a derived type with
// dynamic_cast. Construction and destruction are traced in zone 5 ("HSM");
// derived classes add no trace of their own.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>

class CEventData {
 public:
  explicit CEventData(uint32_t eventId);
  virtual ~CEventData();
  CEventData(const CEventData&) = default;
  CEventData& operator=(const CEventData&) = default;

  uint32_t GetEventId() const { return m_uiEventId; }

  uint32_t m_uiEventId;
};

typedef boost::shared_ptr<CEventData> CEventDataPtr;
