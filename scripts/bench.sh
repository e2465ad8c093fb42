#!/usr/bin/env bash
# Benchmarks of the service against the tools people compare it with. Not a
# test and not run by CI: each section measures in one run, side by side,
# and prints its ratio (service time / reference time). Figures depend on
# the machine; run it on an otherwise idle one.
#
#   ./scripts/bench.sh            every section
#   ./scripts/bench.sh download   one section
#
# Sections:
#   download   a 1 GiB package from a loopback nginx: the service's download
#              manager against `curl -s -o FILE URL && sync FILE`
#              (KORU_BENCH_DOWNLOAD_MIB sets another size)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORU_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi

section_download() {
  cmake --build "$build" -j4 --target koru_bench_download >/dev/null
  echo "== download"
  "$build/koru_bench_download" "${KORU_BENCH_DOWNLOAD_MIB:-1024}"
}

sections=(download)
if [ $# -gt 0 ]; then sections=("$@"); fi
for s in "${sections[@]}"; do
  if ! declare -F "section_$s" >/dev/null; then
    echo "bench: no section '$s' (have: download)" >&2
    exit 2
  fi
  "section_$s"
done
