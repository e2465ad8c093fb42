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
#              manager against `curl -s -o FILE URL && sync FILE`, with the
#              load average before and after, since the figure depends on
#              what else runs (KORU_BENCH_DOWNLOAD_MIB sets another size)
#   usb-hash   the service's SHA-256 of a 1 GiB package against
#              `openssl dgst -sha256` (the file in the page cache for both)
#   usb-copy   the service's copy of a 1 GiB package to the cache against
#              `cp SRC DST && sync`
#   usb-update a whole USB update of a stick with a 1 GiB image on the
#              simulated car (koru_sim, both ignitions, the boot between)
#              against the same work done with command-line tools (copy to
#              the cache, verify the signed version file, unpack and hash
#              the files, write them into place, sync); and the service's
#              peak memory during it
#   (KORU_BENCH_USB_MIB sets another size for the three usb sections; the
#   files go to KORU_BENCH_DIR, by default build/bench)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORU_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi

section_download() {
  cmake --build "$build" -j4 --target koru_bench_download >/dev/null
  echo "== download (load $(cut -d' ' -f1-3 /proc/loadavg))"
  "$build/koru_bench_download" "${KORU_BENCH_DOWNLOAD_MIB:-1024}"
  echo "   load after: $(cut -d' ' -f1-3 /proc/loadavg)"
}

bench_dir="${KORU_BENCH_DIR:-$build/bench}"
usb_mib="${KORU_BENCH_USB_MIB:-1024}"

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
report() {  # report NAME SERVICE_SECS REFERENCE_SECS REFERENCE_NAME
  printf '%-10s service %7.2f s   %s %7.2f s   ratio %sx\n' "$1" "$2" "$4" "$3" "$(ratio "$2" "$3")"
}

# A package-sized file of bytes that do not compress.
make_blob() {
  [ -f "$1" ] && [ "$(stat -c %s "$1")" = $((usb_mib * 1048576)) ] && return 0
  mkdir -p "$(dirname "$1")"
  # openssl ends on the closed pipe once head has enough.
  { openssl enc -aes-128-ctr -nosalt -pass pass:koru-bench -in /dev/zero 2>/dev/null || true; } |
    head -c $((usb_mib * 1048576)) > "$1"
}

section_usb-hash() {
  cmake --build "$build" -j4 --target koru_bench_usb >/dev/null
  echo "== usb-hash (${usb_mib} MiB)"
  local blob="$bench_dir/package.bin"
  make_blob "$blob"
  cat "$blob" > /dev/null
  local t0 t1 ref svc
  t0=$(now); openssl dgst -sha256 "$blob" > /dev/null; t1=$(now)
  ref=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  svc=$("$build/koru_bench_usb" hash "$blob" | head -1)
  report hash "$svc" "$ref" "openssl dgst"
}

section_usb-copy() {
  cmake --build "$build" -j4 --target koru_bench_usb >/dev/null
  echo "== usb-copy (${usb_mib} MiB)"
  local blob="$bench_dir/package.bin"
  make_blob "$blob"
  cat "$blob" > /dev/null
  local t0 t1 ref svc
  rm -f "$bench_dir/copy.cp"; sync
  t0=$(now); cp "$blob" "$bench_dir/copy.cp" && sync; t1=$(now)
  ref=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  rm -f "$bench_dir/copy.cp" "$bench_dir/copy.svc"; sync
  svc=$("$build/koru_bench_usb" copy "$blob" "$bench_dir/copy.svc")
  rm -f "$bench_dir/copy.svc"
  report copy "$svc" "$ref" "cp + sync"
}

# The tools' version of one USB update: what the service does to each
# package of the stick, without the service.
tools_update() {
  local stick="$1" work="$2"
  rm -rf "$work"; mkdir -p "$work/cache" "$work/images" "$work/extract"
  truncate -s 8M "$work/passive.img"
  local pkg name f
  for pkg in "$stick"/ZellDepot/*.tar.gz; do
    name="$(basename "$pkg")"
    cp "$pkg" "$work/cache/$name" && sync
    rm -rf "$work/extract"; mkdir -p "$work/extract"
    tar -xzf "$work/cache/$name" -C "$work/extract"
    openssl smime -verify -binary -inform DER -in "$work/extract/Version.der" -CAfile "$stick/demo-ca.pem" \
      -purpose smimesign -out "$work/extract/Version.inf" 2>/dev/null
    for f in $(sed -n 's/^File[0-9]* = //p' "$work/extract/Version.inf"); do
      sha256sum "$work/extract/$f" > /dev/null
      case "$f" in
        apps.tar.gz) dd if="$work/extract/$f" of="$work/passive.img" conv=notrunc status=none ;;
        *) mv "$work/extract/$f" "$work/images/" ;;
      esac
    done
    sync
  done
}

section_usb-update() {
  cmake --build "$build" -j4 --target koru_sim koru_unit koru_make_stick >/dev/null
  echo "== usb-update (${usb_mib} MiB image)"
  local stick="$bench_dir/stick" unit="$bench_dir/unit"
  if [ ! -f "$stick/.mib" ] || [ "$(cat "$stick/.mib")" != "$usb_mib" ]; then
    rm -rf "$stick"
    KORU_STICK_IMAGE_MIB="$usb_mib" "$root/scripts/make-stick.sh" "$stick" >/dev/null
    echo "$usb_mib" > "$stick/.mib"
  fi
  cat "$stick"/ZellDepot/* > /dev/null
  local t0 t1 ref svc peak
  t0=$(now); tools_update "$stick" "$bench_dir/tools"; t1=$(now)
  ref=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  rm -rf "$bench_dir/tools"
  "$build/host/koru_unit" remove "$unit" 2>/dev/null || true
  "$build/host/koru_unit" create "$unit"
  "$build/host/koru_unit" trust "$unit" "$stick/demo-ca.pem"
  sync
  t0=$(now)
  "$build/koru_sim" --unit "$unit" --stick "$stick" > "$bench_dir/update.screen" ||
    { cat "$bench_dir/update.screen"; echo "bench: the update failed" >&2; return 1; }
  t1=$(now)
  svc=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  peak=$(sed -n 's/^koru_ignition: peak memory \([0-9]*\) KiB$/\1/p' "$unit/unit/service.log" | sort -n | tail -1)
  report update "$svc" "$ref" "tools"
  printf '%-10s service peak %s KiB (%s MiB) for a %s MiB image\n' memory "$peak" $((peak / 1024)) "$usb_mib"
  "$build/host/koru_unit" remove "$unit"
}

sections=(download usb-hash usb-copy usb-update)
if [ $# -gt 0 ]; then sections=("$@"); fi
for s in "${sections[@]}"; do
  if ! declare -F "section_$s" >/dev/null; then
    echo "bench: no section '$s' (have: download usb-hash usb-copy usb-update)" >&2
    exit 2
  fi
  "section_$s"
done
