// The service's environment: the wall clock, pauses, the flush of the file
// systems and the command runners. Every part of the service reads the time,
// waits, flushes and starts programs through the functions below, never
// directly, so that a test can replace any of them in one place.
//
// The real environment is in force from the start. A test installs its own
// with KORU_SetEnv (members left null keep the real ones) and restores the
// real one with KORU_ResetEnv; the members are swapped one by one, so a
// thread that calls through the environment meanwhile sees either the old
// or the new member, never a torn one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Results of KORU_Env::readArgv besides a wait status (which is never
// negative).
constexpr int KORU_RUN_NOT_STARTED = -1;  // could not be started or waited for
constexpr int KORU_RUN_OVER_CAP = -3;     // printed more than the cap; it was ended

struct KORU_Env {
  // Seconds since 1970-01-01 00:00 UTC, as time() gives them.
  int64_t (*now)() = nullptr;
  // Blocks the calling thread for `ms` milliseconds.
  void (*pauseMs)(uint32_t ms) = nullptr;
  // One flush of every file system to storage, as sync() does.
  void (*sync)() = nullptr;
  // Runs "/bin/sh -c `command`". The raw wait status, or KORU_RUN_NOT_STARTED.
  int (*runShell)(const char* command) = nullptr;
  // Runs argv[0] (found on the search path) with exactly these arguments,
  // without a shell, through the framework's command executor. true when it
  // ran and exited with 0.
  bool (*runArgv)(const std::vector<std::string>& argv) = nullptr;
  // As runArgv, with its standard output collected into `output` (replaced),
  // at most `cap` bytes: a program that prints more is ended, `output` holds
  // the first `cap` bytes and the result is KORU_RUN_OVER_CAP. Otherwise the
  // raw wait status, or KORU_RUN_NOT_STARTED.
  int (*readArgv)(const std::vector<std::string>& argv, std::string& output, size_t cap) = nullptr;
};

// Installs `env`; its null members keep the real ones.
void KORU_SetEnv(const KORU_Env& env);
// Restores the real environment.
void KORU_ResetEnv();
// The real environment, for a replacement that hands some calls on to it.
const KORU_Env& KORU_RealEnv();

// Calls through the environment in force.
int64_t KORU_Now();
void KORU_PauseMs(uint32_t ms);
void KORU_Sync();
// The double flush that follows every change of the file system.
void KORU_SyncTwice();
[[nodiscard]] int KORU_EnvRunShell(const char* command);
[[nodiscard]] bool KORU_EnvRunArgv(const std::vector<std::string>& argv);
[[nodiscard]] int KORU_EnvReadArgv(const std::vector<std::string>& argv, std::string& output, size_t cap);
