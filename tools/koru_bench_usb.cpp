// The service's own USB steps, timed for scripts/bench.sh (not a test):
//   koru_bench_usb hash FILE       SHA-256 of FILE as the version check makes it
//   koru_bench_usb copy SRC DST    SRC copied to DST as the copy to the cache
//                                  makes it (the copier's fsync, then the two
//                                  flushes that follow every package)
// Prints the seconds taken on the first line (and the hash on the second).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "formats/koru_hash.h"
#include "installer/koru_installer.h"
#include "platform/koru_env.h"

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "hash") == 0) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string hash = KORU_Calculate_Hash_Value(argv[2]);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (hash.empty()) {
      fprintf(stderr, "koru_bench_usb: cannot hash %s\n", argv[2]);
      return 1;
    }
    printf("%.3f\n%s\n", secs, hash.c_str());
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "copy") == 0) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = KORU_CopyLargeFile(argv[2], argv[3]);
    KORU_SyncTwice();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
      fprintf(stderr, "koru_bench_usb: cannot copy %s to %s\n", argv[2], argv[3]);
      return 1;
    }
    printf("%.3f\n", secs);
    return 0;
  }
  fprintf(stderr, "usage: koru_bench_usb hash FILE | copy SRC DST\n");
  return 2;
}
