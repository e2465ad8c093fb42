/*
 * Plays the car's ECUs at the far end of a diagnostic queue: the peer hands each read request to
 * OnRequest, which decodes the fixed-size image, looks up an answer in the ECU table and then
 * sends, delays, holds or drops it. Tests change the script and read the records from their own
 * threads meanwhile, so that state sits behind m_mutex, and m_cv wakes those waiting for progress.
 * Send locks m_mutex itself and must be called with it free.
 */
#include "scripted_vehicle.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "koru/koru_byte_order.h"
#include "wex/wex_framework.h"

namespace koru_fakes {

namespace {
// The offsets check each other: request data runs from 8 to 8 + 4095 = 4103, the requester takes
// 100 bytes up to 4203, and the 4-byte app id ends at 4207, the request size. For an answer, 16 +
// 4095 = 4111.
constexpr size_t kDataSize = 4095;
constexpr size_t kReqOffData = 8;
constexpr size_t kReqOffRequester = 4103;
constexpr size_t kReqOffAppId = 4203;
constexpr size_t kAnsOffData = 16;
}  // namespace

ScriptedVehicle::ScriptedVehicle(std::vector<VehicleEcu> ecus, std::string answerQueue)
    : m_answerQueue(std::move(answerQueue)), m_ecus(std::move(ecus)) {
  m_peer.OnCommand(kRequestCmd, [this](testing_support::FakePeer&, const testing_support::Received& m) { OnRequest(m); });
}

ScriptedVehicle::~ScriptedVehicle() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the mutex, so that a delay about to start waiting cannot miss the wake-up.
    m_stopping = true;
  }
  m_cv.notify_all();  // ends a delay in progress; the peer then stops
}

void ScriptedVehicle::SetEcus(std::vector<VehicleEcu> ecus) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ecus = std::move(ecus);
}
void ScriptedVehicle::SetDelayMs(uint32_t ms) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_delayMs = ms;
}
void ScriptedVehicle::DropIf(std::function<bool(const VehicleRequest&)> drop) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_drop = std::move(drop);
}
void ScriptedVehicle::Silent(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_silent = on;
}
void ScriptedVehicle::Hold(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hold = on;
}
size_t ScriptedVehicle::HeldCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_held.size();
}
void ScriptedVehicle::ReleaseHeld(bool reverse) {
  std::vector<VehicleAnswer> held;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Swapping the list out lets the answers go without the lock, which Send takes for itself.
    // Holding stays on: answers to later requests are still kept back until Hold(false).
    held.swap(m_held);
  }
  if (reverse) {
    for (auto it = held.rbegin(); it != held.rend(); ++it) Send(*it);
  } else {
    for (const auto& a : held) Send(a);
  }
}

std::vector<VehicleRequest> ScriptedVehicle::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}
size_t ScriptedVehicle::RequestCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests.size();
}
std::vector<VehicleAnswer> ScriptedVehicle::Answers() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_answers;
}
size_t ScriptedVehicle::OtherCount() const {
  size_t others = 0;
  // Messages with another command are counted from the peer's own record; m_others adds the 0xF009
  // messages that failed to decode.
  for (const auto& m : m_peer.Messages()) others += m.cmd != kRequestCmd;
  std::lock_guard<std::mutex> lock(m_mutex);
  return others + m_others;
}
bool ScriptedVehicle::WaitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= count; });
}
bool ScriptedVehicle::WaitForAnswered(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  // m_handled also grows for requests whose answer was held or that the table cannot answer, so
  // reaching `count` does not prove that many answers were sent.
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_handled >= count; });
}
void ScriptedVehicle::ClearRecords() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_requests.clear();
  m_answers.clear();
  m_handled = 0;
  m_others = 0;
  m_peer.Clear();
}

bool ScriptedVehicle::DecodeRequest(const uint8_t* bytes, size_t size, VehicleRequest* out) {
  // The exact size check is what keeps every fixed offset below inside the buffer.
  if (!bytes || !out || size != kRequestSize) return false;
  out->size = size;
  out->length = KORU_GetLe16(bytes);
  out->source = bytes[2];
  out->target = bytes[3];
  // The claimed length is kept in out->length, but the copy stops at the field's end: a length of
  // 5000 gives 4095 data bytes.
  size_t n = out->length < kDataSize ? out->length : kDataSize;
  out->data.assign(bytes + kReqOffData, bytes + kReqOffData + n);
  out->requester.assign(reinterpret_cast<const char*>(bytes + kReqOffRequester),
                        strnlen(reinterpret_cast<const char*>(bytes + kReqOffRequester), 100));
  out->appId = static_cast<int32_t>(KORU_GetLe32(bytes + kReqOffAppId));
  return true;
}

std::vector<uint8_t> ScriptedVehicle::EncodeAnswer(const VehicleAnswer& answer) {
  std::vector<uint8_t> wire(kAnswerSize, 0);
  KORU_PutLe32(wire.data(), static_cast<uint32_t>(answer.status));
  KORU_PutLe32(wire.data() + 4, static_cast<uint32_t>(answer.appId));
  // The length goes out as given, even when it differs from the bytes copied below, so an
  // overridden DTC length reaches the unit.
  KORU_PutLe16(wire.data() + 8, answer.length);
  wire[10] = 0xD0;  // answers come from the gateway's view of the unit
  size_t n = answer.data.size() < kDataSize ? answer.data.size() : kDataSize;
  if (n) memcpy(wire.data() + kAnsOffData, answer.data.data(), n);
  return wire;
}

bool ScriptedVehicle::AnswerFor(const VehicleRequest& request, VehicleAnswer* answer) const {
  // All three of sid, hi and lo are read below, so a shorter request counts as not understood.
  if (request.data.size() < 3) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  const VehicleEcu* ecu = nullptr;
  // The first entry with a matching low byte wins: id 0x7D0 answers target 0xD0, and a later entry
  // ending in 0xD0 would never be reached.
  for (const auto& e : m_ecus)
    if ((e.id & 0xFF) == request.target) {
      ecu = &e;
      break;
    }
  VehicleAnswer a;
  a.appId = request.appId;
  const uint8_t sid = request.data[0], hi = request.data[1], lo = request.data[2];
  auto put = [&a](std::vector<uint8_t> bytes) {
    a.data = std::move(bytes);
    a.length = static_cast<uint16_t>(a.data.size());
  };
  // Must be tested before the general 0x22 branch, which would otherwise look up 0xD100 as an
  // ordinary DID.
  if (sid == 0x22 && hi == 0xD1 && lo == 0x00) {
    if (ecu && ecu->present) {
      put({0x62, 0xD1, 0x00, 0x01, 0x00});
    } else {
      a.status = ecu ? ecu->absentStatus : 2;
    }
  } else if (sid == 0x19 && hi == 0x02) {
    if (!ecu || !ecu->present) {
      a.status = ecu ? ecu->absentStatus : 2;
    } else if (ecu->dtcStatus != 0) {
      a.status = ecu->dtcStatus;
      put({0x59, 0x02, 0xFF});
    } else {
      std::vector<uint8_t> bytes = {0x59, 0x02, 0xFF};
      // Record 0x12345608 becomes 12 34 56 08, so two records give a length of 3 + 8 = 11.
      for (uint32_t d : ecu->dtcs)
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<uint8_t>(d >> s));
      put(std::move(bytes));
      // Has to follow put, which sets the length from the data; only the length field changes, not
      // the bytes.
      if (ecu->dtcLengthOverride) a.length = ecu->dtcLengthOverride;
    }
  } else if (sid == 0x22) {
    uint16_t did = static_cast<uint16_t>((hi << 8) | lo);
    const VehicleDid* d = nullptr;
    if (ecu && ecu->present) {
      auto it = ecu->dids.find(did);
      if (it != ecu->dids.end()) d = &it->second;
    }
    if (!ecu || !ecu->present) {
      a.status = ecu ? ecu->absentStatus : 2;
    } else if (d && d->nrc == 0) {
      std::vector<uint8_t> bytes = {0x62, hi, lo};
      bytes.insert(bytes.end(), d->value.begin(), d->value.end());
      put(std::move(bytes));
    } else {
      // A listed DID with a non-zero NRC brings its own Status and code; an unlisted one falls
      // back to the defaults.
      a.status = d ? d->status : 1;
      put({0x7F, 0x22, d ? d->nrc : static_cast<uint8_t>(0x31)});
    }
  } else {
    return false;
  }
  *answer = a;
  return true;
}

void ScriptedVehicle::Send(const VehicleAnswer& answer) {
  std::vector<uint8_t> wire = EncodeAnswer(answer);
  HANDLE h = McOpenSender(m_answerQueue.c_str());
  if (h) {
    McSend(h, kAnswerSender, kAnswerCmd, static_cast<uint32_t>(wire.size()), wire.data());
    McClose(h);
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back(answer);
  }
  m_cv.notify_all();
}

void ScriptedVehicle::OnRequest(const testing_support::Received& message) {
  VehicleRequest r;
  if (!DecodeRequest(message.data.data(), message.data.size(), &r)) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_others;
    }
    m_cv.notify_all();
    return;
  }
  r.cmd = message.cmd;
  r.sender = message.source;
  VehicleAnswer answer;
  // Looked up before the request is recorded, so a test that wakes on WaitForRequests and then
  // changes the table does not alter this answer.
  bool answerable = AnswerFor(r, &answer);
  bool drop = false, hold = false;
  uint32_t delay = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(r);
    // The predicate runs with m_mutex held, so it must not call back into this object's locking
    // methods.
    drop = m_silent || (m_drop && m_drop(r));
    hold = m_hold;
    delay = m_delayMs;
  }
  m_cv.notify_all();
  if (answerable && !drop) {
    if (hold) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_held.push_back(answer);
    } else {
      if (delay) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate looks only at m_stopping, so other notifications do not shorten the delay.
        // The wait blocks the handler, and an answer whose delay is cut short by the destructor is
        // still sent.
        m_cv.wait_for(lock, std::chrono::milliseconds(delay), [this] { return m_stopping; });
      }
      Send(answer);
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted last, after any sending, so that WaitForAnswered returns only once the answer is in
    // Answers().
    ++m_handled;
  }
  m_cv.notify_all();
}

}  // namespace koru_fakes
