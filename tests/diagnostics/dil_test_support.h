// Fixtures of the interrogator-log tests: the framework thread with the
// outbound-answer router, the log thread on a test thread, a manual clock for
// its watchdog, and the unit's key material made at test time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_runner.h"
#include "diagnostics/koru_dil_request.h"
#include "diagnostics/koru_interrogator.h"
#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "platform/koru_dps.h"
#include "scripted_vehicle.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

namespace dil_test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs `command` through the shell; its standard output.
inline std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// Records what the framework thread receives under its own name (0x412).
inline std::atomic<int>& UtilAnswers() {
  static std::atomic<int> n{0};
  return n;
}
inline eWexStatus CountUtilAnswer(HANDLE) {
  UtilAnswers()++;
  QfLog(__LINE__, 29, __func__, "utility log answer reached the framework thread");
  return 0;
}

// The framework thread "USBUPDT_MID" with the two rows the interrogator log
// needs: the outbound answers and the utility log answer.
inline eWexStatus AttachRouter(HANDLE hApp) {
  eWexStatus st = WexAttachCallbackToDispatcher(hApp, KORU_OUTBOUND_DIAG_NAME, KORU_OUTBOUND_DIAG_RESPONSE,
                                                KORU_Response_for_Outbound_Data);
  if (st != 0) return st;
  return WexAttachCallbackToDispatcher(hApp, KORU_APP_NAME, KORU_UTIL_DIL_RESPONSE, CountUtilAnswer);
}

// A hand-driven clock for the generation watchdog.
inline std::atomic<uint64_t>& ManualNow() {
  static std::atomic<uint64_t> now{1000};
  return now;
}
inline uint64_t ManualClock() { return ManualNow().load(); }

// The log thread on a test thread; ended by removing its queue.
class DilThreadRunner {
 public:
  DilThreadRunner() {
    HANDLE h = McOpenReceiver(KORU_DIL_THREAD);  // exists before the thread runs
    if (h) McClose(h);
    m_thread = std::thread([] { KORU_Handle_ReqstDil(nullptr); });
  }
  ~DilThreadRunner() {
    wexhost::RemoveQueue(KORU_DIL_THREAD);
    m_thread.join();
  }
  // Sends one message to the log thread as `sender`.
  static void Post(uint32_t cmd, const std::vector<uint8_t>& data = {}, const char* sender = KORU_APP_NAME) {
    HANDLE s = McOpenSender(KORU_DIL_THREAD);
    ASSERT_NE(nullptr, s);
    McSend(s, sender, cmd, static_cast<uint32_t>(data.size()), data.empty() ? nullptr : data.data());
    McClose(s);
  }

 private:
  std::thread m_thread;
};

// Writes the eight ZellP keys (key k: 16 bytes of value k * 0x11) and the
// ESN into the provisioning store.
inline void ProvisionKeys(const char* esn = "ESN01234") {
  for (uint32_t k = 1; k <= 8; ++k) {
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(k * 0x11 + i);
    ASSERT_EQ(0, dps_write_item(k, key, sizeof(key)));
  }
  ASSERT_EQ(0, dps_write_item(DPS_ITEM_ESN, esn, 8));
}

// A data-blob key pair made at test time: the certificate where the unit
// looks for the development one, the key in /tmp.
inline void MakeBlobCertificate() {
  int st = 0;
  Shell("mkdir -p /fs/mp/usr/share && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=blob-test "
      "-keyout /tmp/blob_key.pem -out /fs/mp/usr/share/dev-zellmk9-enc-1-pub.pem -days 2 2>/dev/null",
      &st);
  ASSERT_EQ(0, st);
}

// The own node 0x7D0 with the answers a test log expects.
inline koru_fakes::VehicleEcu OwnNode(bool present = true) {
  koru_fakes::VehicleEcu own;
  own.id = 0x7D0;
  own.present = present;
  own.dtcs = {0x5};
  own.dids[0xD704] = {{0x12, 0x34, 0x56, 0x78}};
  own.dids[0xF188] = {{'S', 'W', '1'}};
  own.dids[0xF111] = {{'C', 'O', 'R', 'E'}};
  own.dids[0xF113] = {{0xAB}};
  own.dids[0xF162] = {{0x05}};
  return own;
}

}  // namespace dil_test
