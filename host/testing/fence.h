// A one-way signal between threads for tests: one side sets it when the
// condition holds (a message handled, a thread blocked), the other waits
// for it instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testing_support {

class Fence {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    m_cv.notify_all();
  }
  // true once set; false when `timeoutMs` passed first.
  bool Wait(int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_set; });
  }
  // Unset again, for the next round of a test.
  void Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_set = false;
};

}  // namespace testing_support
