#!/usr/bin/env bash
# A consumer update over a network road of the simulated car with the demo
# packages, cut by power at every durable step.
#   net_power_cuts.sh BUILD WORK ROAD reference       the whole update over ROAD (cloud or
#                                                     phone), uninterrupted, counting its
#                                                     durable steps (the fixture of the cuts)
#   net_power_cuts.sh BUILD WORK ROAD cuts K SHARDS   a power cut at every durable step N of
#                                                     the reference with N % SHARDS == K,
#                                                     then the car once more, the user asking
#                                                     for the update again
# The end of every cut must be the uncut update's: status, every partition
# image, the version records, the same files under /fs and nothing of the
# consumer update left in the caches.
set -euo pipefail
build="$1"
work="$2"
road="$3"
mode="$4"
source "$(dirname "$0")/power_cuts.sh"
case "$road" in
  cloud | phone) ;;
  *) echo "usage: net_power_cuts.sh BUILD WORK cloud|phone reference|cuts K SHARDS" >&2; exit 2 ;;
esac

sweep_new_unit() { new_unit "$1" "$work/demo/demo-ca.pem"; }
car_cut() { "$koru_sim" --unit "$1" "--$road" "$work/demo/ZellDepot" --cut-at "$2"; }
car_again() { "$koru_sim" --unit "$1" "--$road" "$work/demo/ZellDepot"; }
end_state() {
  local unit="$1"
  "$koru_unit" status "$unit"
  unit_hashes "$unit"
  # The interrogator log is rebuilt for every request to the cloud: whether
  # the last one is still being written when the ignition ends is timing.
  (cd "$unit/fs" && find . -path './usb*' -prune -o -path ./images/koru_cache/Interrogator_Log.xml -prune \
    -o -type f -print | sort)
}

# What the consumer update may keep in its cache folder: the ODL in force
# and the log it is built from.
cache_leftovers() {
  find "$1/fs/images/koru_cache" -mindepth 1 ! -type d ! -name Decoded_ODL.xml ! -name Interrogator_Log.xml
}

case "$mode" in
  reference)
    rm -rf "$work"
    mkdir -p "$work"
    "$build/koru_make_stick" "$work/demo" >/dev/null
    sweep_new_unit "$work/ref"
    sweep_count "$work" "--$road" "$work/demo/ZellDepot"
    "$koru_unit" status "$work/ref" | tee "$work/status"
    grep -q '^active_partition=/dev/hd0t178$' "$work/status" || fail "the partition was not switched"
    grep -q '^version\.' "$work/status" || fail "no installed version"
    left="$(cache_leftovers "$work/ref")"
    [ -z "$left" ] || fail "left in the cache: $left"
    sweep_reference "$work"
    echo "the update over the $road road made $steps durable steps"
    ;;

  cuts)
    sweep_cuts "$work" "$5" "$6"
    ;;

  *)
    echo "usage: net_power_cuts.sh BUILD WORK cloud|phone reference|cuts K SHARDS" >&2
    exit 2
    ;;
esac
