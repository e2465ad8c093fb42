// Framework utilities: version object, mutex, command executor, directory
// emptying, file copier.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class CWexVersion {
 public:
  CWexVersion(uint16_t major, uint16_t minor, uint16_t revision)
      : m_major(major), m_minor(minor), m_revision(revision) {}
  uint16_t Major() const { return m_major; }
  uint16_t Minor() const { return m_minor; }
  uint16_t Revision() const { return m_revision; }

 private:
  uint16_t m_major, m_minor, m_revision;
};

class CMutex {
 public:
  void Lock() { m_m.lock(); }
  void Unlock() { m_m.unlock(); }
  bool TryLock() { return m_m.try_lock(); }
  std::mutex& Native() { return m_m; }

 private:
  std::mutex m_m;
};

// Starts `program` (found on the search path) with the argument vector
// `argv` (argv[0] is the program name, null-terminated) and waits for it.
// Returns non-zero exactly when the program ran and exited with 0; a program
// killed by a signal is a failure. `flags` and `mode` are accepted and unused;
// `wait` false is not supported and treated as true.
int Command_Execute(const char* program, char* const argv[], int flags, int mode, bool wait);

// Removes the contents of directory `path`, keeping the directory.
// 0 on success.
int UtilityDeleteFiles(const char* path);

// Copies one file in blocks. stopRequest() from another thread ends a copy in
// progress, which then reports failure.
class QFFileCopier {
 public:
  QFFileCopier(int srcFd = -1, int dstFd = -1);
  ~QFFileCopier();
  QFFileCopier(const QFFileCopier&) = delete;
  QFFileCopier& operator=(const QFFileCopier&) = delete;

  // Returns true after a complete copy (the destination is created or
  // truncated). `flags` is unused.
  bool copy(const char* source, const char* destination, int flags);
  void cleanup();
  void stopRequest();

 private:
  int m_src;
  int m_dst;
  std::atomic<bool> m_stop{false};
};
