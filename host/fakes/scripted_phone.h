// A scripted phone-link service "XelWayService" with its phone application,
// for the tests and the simulated car. It knows nothing of the service's
// code; it speaks the phone-link protocol to "USBUPDT_MID":
//
//   sends      0xB8 connected {u32 app id}
//              0xB9 answer file {u32 app id; char path[256]}
//              0xBA chunk written {u32 bytes; u32 marker (0 first chunk);
//                   u32 total; char path[]}
//              0xA3 pause answer {u32 app id; u8 result; 3 bytes}
//              notification "XelWaySrv/OnAppUnregistered" (104 bytes, app id first)
//   receives   0x8F download request (624 bytes), 0x90 answer acknowledged,
//              0xA2 pause request, 0xA4 file to post; all are recorded.
//
// The phone application's behaviour, each optional:
//   - cloud answer: on 0xA4 it stores the next scripted answer text as a file
//     in the cache and announces it with 0xB9 (the phone posted the log and
//     got the backend's answer);
//   - packages: on 0x8F it looks up the package by the file name of the Open
//     value, writes it into "<cache>/<file name>" from the request's resume
//     offset on, in chunks, and reports each chunk with 0xBA; it can stop
//     after a number of bytes (a download that stalls until paused);
//   - pause: on 0xA2 it answers 0xA3 with a chosen result.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_peer.h"

namespace koru_fakes {

// The download request as it arrived, field by field.
struct PhoneDownloadRequest {
  size_t size = 0;  // bytes of the message
  uint32_t total = 0;
  uint32_t remaining = 0;
  uint32_t offset = 0;
  uint32_t app_id = 0;
  std::string name;       // the 256-byte field up to its NUL
  std::string open;       // the 350-byte field up to its NUL
  bool name_terminated = false;
  bool open_terminated = false;
  bool tail_zero = false;  // the two bytes after the Open field
};

class ScriptedPhone {
 public:
  static constexpr const char* kName = "XelWayService";
  static constexpr const char* kUnit = "USBUPDT_MID";
  static constexpr uint32_t kConnected = 0xB8;
  static constexpr uint32_t kAnswerFile = 0xB9;
  static constexpr uint32_t kChunk = 0xBA;
  static constexpr uint32_t kPauseAnswer = 0xA3;
  static constexpr uint32_t kDownloadRequest = 0x8F;
  static constexpr uint32_t kAnswerAck = 0x90;
  static constexpr uint32_t kPauseRequest = 0xA2;
  static constexpr uint32_t kFileToPost = 0xA4;
  static constexpr const char* kUnregistered = "XelWaySrv/OnAppUnregistered";

  // `cacheDir` ends in '/': where the phone writes packages and answers.
  explicit ScriptedPhone(uint32_t appId, std::string cacheDir = "/fs/images/koru_cache/");
  ScriptedPhone(const ScriptedPhone&) = delete;
  ScriptedPhone& operator=(const ScriptedPhone&) = delete;

  uint32_t AppId() const { return m_appId; }
  testing_support::FakePeer& Peer() { return m_peer; }

  // --- Messages to the unit (0 when sent) ----------------------------------
  eWexStatus Connect();
  eWexStatus AnnounceAnswerFile(const std::string& path, uint32_t appId);
  eWexStatus AnnounceAnswerFile(const std::string& path) { return AnnounceAnswerFile(path, m_appId); }
  eWexStatus ReportChunk(uint32_t bytes, uint32_t marker, uint32_t total, const std::string& path);
  // A pause answer of `length` bytes (8 on the wire).
  eWexStatus AnswerPause(uint8_t result, uint32_t appId, uint32_t length = 8);
  eWexStatus AnswerPause(uint8_t result) { return AnswerPause(result, m_appId); }
  // The phone application went away (104 bytes unless `length` says otherwise).
  bool Unregister(uint32_t appId, uint32_t length = 104);
  bool Unregister() { return Unregister(m_appId); }

  // --- The phone application's script ---------------------------------------
  // Answers each 0xA4 with the next of these texts (the last repeats),
  // stored as "<cache>phone_answer_<n>" and announced with 0xB9.
  void AnswerPostsWith(std::vector<std::string> answers);
  // Serves `content` for requests whose Open value ends in `fileName`.
  void ServePackage(const std::string& fileName, std::string content);
  // Bytes per chunk (default 4096).
  void SetChunkSize(size_t bytes);
  // Writes at most `bytes` of `fileName` in answer to its next request,
  // then waits (a download that stalls until paused).
  void StopNextAfter(const std::string& fileName, size_t bytes);
  // Answers each 0xA2 with 0xA3 carrying `result` (default: no answer).
  void AnswerPauseRequestsWith(uint8_t result);

  // --- What arrived ----------------------------------------------------------
  std::vector<PhoneDownloadRequest> DownloadRequests() const;
  static PhoneDownloadRequest Decode(const std::vector<uint8_t>& data);
  // The path of each 0xA4 (app id in `appIds`).
  std::vector<std::string> FilesToPost(std::vector<uint32_t>* appIds = nullptr) const;
  // Chunks reported so far.
  size_t ChunksReported() const;
  // Waits until `count` chunks in all have been reported.
  bool WaitForChunks(size_t count, int timeoutMs = 5000) const;

 private:
  void OnDownloadRequest(const testing_support::Received& r);
  void OnFileToPost(const testing_support::Received& r);

  uint32_t m_appId;
  std::string m_cacheDir;
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_packages;
  std::vector<std::string> m_answers;
  size_t m_answersGiven = 0;
  size_t m_chunkSize = 4096;
  std::map<std::string, size_t> m_stopAfter;
  int m_pauseResult = -1;
  size_t m_chunks = 0;
  mutable std::condition_variable m_cv;
  // Declared last: its thread runs the handlers above, so it goes first.
  testing_support::FakePeer m_peer;
};

}  // namespace koru_fakes
