// A scripted vehicle behind the outbound diagnostic service: it receives the
// unit's 0xF009 read requests on the queue "VS_DiagService" and answers each
// with a 0xF00A under the sender name "VS_OutBoundDiagService", echoing the
// request's AppID, from a table of ECUs. The tests and the simulated car
// share it; it knows nothing of the service's code.
//
// Requests are matched to an ECU by their target address (the low byte of the
// ECU id); the unit's own node 0x7D0 (target 0xD0) is one more table entry
// and also answers the data-blob DIDs. What it answers:
//   22 D1 00 (presence)  present: Status 0, 62 D1 00 and two data bytes;
//                        absent or unknown: `absentStatus`, no data
//   19 02 08 (DTCs)      59 02 FF and each record most significant byte first,
//                        or `dtcStatus` (non-zero) with 59 02 FF only
//   22 hi lo (a DID)     62 hi lo and the DID's bytes, or 7F 22 NRC with the
//                        DID's Status (an unlisted DID: NRC 0x31, Status 1)
// By default every request is answered at once and in order. Answers can be
// delayed, dropped or held back and released in another order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "wex/wex_types.h"

namespace koru_fakes {

// One request as it arrived (the 4207-byte image of 0xF009, field by field).
struct VehicleRequest {
  uint32_t cmd = 0;
  std::string sender;
  size_t size = 0;  // bytes of the message
  uint16_t length = 0;
  uint8_t source = 0;
  uint8_t target = 0;
  std::vector<uint8_t> data;  // the first `length` bytes of the UDS request (at most 4095)
  std::string requester;
  int32_t appId = 0;
};

struct VehicleDid {
  std::vector<uint8_t> value;  // data bytes after 62 hi lo
  uint8_t nrc = 0;             // non-zero: answered negatively with this code
  int32_t status = 1;          // Status of a negative answer
};

struct VehicleEcu {
  uint32_t id = 0;
  bool present = true;
  int32_t absentStatus = 2;  // Status of a probe answer while absent
  int32_t dtcStatus = 0;     // non-zero: the DTC read fails with this Status
  std::vector<uint32_t> dtcs;                 // three DTC bytes and the status byte each
  std::map<uint16_t, VehicleDid> dids;        // DID -> answer
  // Overrides the DTC answer's length field (to test bounds); 0: the real one.
  uint16_t dtcLengthOverride = 0;
};

// One answer as sent (decoded back from the 4111-byte image).
struct VehicleAnswer {
  int32_t status = 0;
  int32_t appId = 0;
  uint16_t length = 0;
  std::vector<uint8_t> data;
};

class ScriptedVehicle {
 public:
  static constexpr const char* kRequestQueue = "VS_DiagService";
  static constexpr const char* kAnswerSender = "VS_OutBoundDiagService";
  static constexpr uint32_t kRequestCmd = 0xF009;
  static constexpr uint32_t kAnswerCmd = 0xF00A;
  static constexpr size_t kRequestSize = 4207;
  static constexpr size_t kAnswerSize = 4111;

  // Answers go to queue `answerQueue` (the framework thread of the unit).
  explicit ScriptedVehicle(std::vector<VehicleEcu> ecus, std::string answerQueue = "USBUPDT_MID");
  ~ScriptedVehicle();
  ScriptedVehicle(const ScriptedVehicle&) = delete;
  ScriptedVehicle& operator=(const ScriptedVehicle&) = delete;

  void SetEcus(std::vector<VehicleEcu> ecus);
  // Every answer waits this long before it leaves (0: none).
  void SetDelayMs(uint32_t ms);
  // Answers for which `drop` returns true are never sent (null: none
  // dropped). Silent(true) drops everything.
  void DropIf(std::function<bool(const VehicleRequest&)> drop);
  void Silent(bool on);
  // While held, answers are kept back instead of sent; ReleaseHeld sends
  // them, in reverse order when `reverse` (for reordering).
  void Hold(bool on);
  size_t HeldCount() const;
  void ReleaseHeld(bool reverse = false);

  // Every 0xF009 received, in order; other messages on the queue (the
  // diagnostic answers, a request of the wrong size) are only counted.
  std::vector<VehicleRequest> Requests() const;
  size_t RequestCount() const;
  std::vector<VehicleAnswer> Answers() const;
  size_t OtherCount() const;
  // Waits until at least `count` requests have arrived.
  bool WaitForRequests(size_t count, int timeoutMs = 5000) const;
  // Waits until at least `count` answers were sent (or dropped).
  bool WaitForAnswered(size_t count, int timeoutMs = 5000) const;
  void ClearRecords();

  // The answer the table gives to `request`; false when the request is not
  // one the vehicle understands (it is then not answered).
  bool AnswerFor(const VehicleRequest& request, VehicleAnswer* answer) const;

  // Wire images (little-endian, field by field).
  static bool DecodeRequest(const uint8_t* bytes, size_t size, VehicleRequest* out);
  static std::vector<uint8_t> EncodeAnswer(const VehicleAnswer& answer);

 private:
  void OnRequest(const testing_support::Received& message);
  void Send(const VehicleAnswer& answer);

  std::string m_answerQueue;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<VehicleEcu> m_ecus;
  uint32_t m_delayMs = 0;
  std::function<bool(const VehicleRequest&)> m_drop;
  bool m_silent = false;
  bool m_hold = false;
  std::vector<VehicleAnswer> m_held;
  std::vector<VehicleRequest> m_requests;
  std::vector<VehicleAnswer> m_answers;
  size_t m_handled = 0;
  size_t m_others = 0;
  bool m_stopping = false;
  // The queue "VS_DiagService" and its thread; last, so that it stops
  // before the state its requests use goes away.
  testing_support::FakePeer m_peer{kRequestQueue};
};

}  // namespace koru_fakes
