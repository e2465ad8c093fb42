#!/usr/bin/env bash
# The USB update end to end on the simulated car, with the demo stick.
#   usb_update.sh BUILD WORK reference       the whole update, uninterrupted, counting its
#                                            durable steps (the fixture of the others)
#   usb_update.sh BUILD WORK cuts K SHARDS   a power cut at every durable step N of the
#                                            reference with N % SHARDS == K, then the car
#                                            goes on with the stick still inserted
#   usb_update.sh BUILD WORK tampered        a stick with one altered package is refused
#                                            with the reason and leaves the unit as it was
set -euo pipefail
build="$1"
work="$2"
mode="$3"
source "$(dirname "$0")/power_cuts.sh"

# The road's side of the sweep: the stick stays inserted across the runs.
sweep_new_unit() { new_unit "$1" "$work/stick/demo-ca.pem"; }
car_cut() { "$koru_sim" --unit "$1" --stick "$work/stick" --cut-at "$2"; }
car_again() { "$koru_sim" --unit "$1" --stick "$work/stick"; }
end_state() {
  "$koru_unit" status "$1"
  echo "active image $(sha256sum < "$(active_image "$1")" | cut -d' ' -f1)"
}

case "$mode" in
  reference)
    rm -rf "$work"
    mkdir -p "$work"
    "$build/koru_make_stick" "$work/stick" >/dev/null
    sweep_new_unit "$work/ref"
    "$koru_unit" status "$work/ref" > "$work/status.before"
    sweep_count "$work" --stick "$work/stick"
    "$koru_unit" status "$work/ref" > "$work/status"
    cat "$work/status"
    # The unit switched and runs the stick's versions.
    ! cmp -s "$work/status.before" "$work/status" || fail "the status did not change"
    grep -q '^active_partition=/dev/hd0t178$' "$work/status" || fail "the partition was not switched"
    grep -q '^version\.' "$work/status" || fail "no installed version"
    grep -q '^screen: update progress: package 1 of' "$work/screen" || fail "no progress shown"
    sweep_reference "$work"
    echo "the update made $steps durable steps"
    ;;

  cuts)
    sweep_cuts "$work" "$4" "$5"
    ;;

  tampered)
    rm -rf "$work"
    mkdir -p "$work"
    "$build/koru_make_stick" "$work/stick" >/dev/null
    pkg="$(find "$work/stick/ZellDepot" -type f | sort | head -1)"
    [ -n "$pkg" ] || fail "the demo stick has no package"
    # One file of the package changes; its signed version file stays as it is.
    repack="$work/repack"
    mkdir -p "$repack"
    tar -xzf "$pkg" -C "$repack"
    victim="$(cd "$repack" && find . -type f ! -name Version.der | sort | head -1)"
    [ -n "$victim" ] || fail "the package holds no file besides Version.der"
    printf 'tampered' >> "$repack/$victim"
    (cd "$repack" && tar -czf "$pkg" Version.der $(find . -type f ! -name Version.der | sort | sed 's|^\./||'))
    new_unit "$work/unit" "$work/stick/demo-ca.pem"
    "$koru_unit" status "$work/unit" > "$work/status.before"
    cp "$(active_image "$work/unit")" "$work/active.before"
    set +e
    "$koru_sim" --unit "$work/unit" --stick "$work/stick" > "$work/screen" 2>&1
    rc=$?
    set -e
    cat "$work/screen"
    [ "$rc" = 1 ] || fail "a tampered stick ended with $rc, not 1"
    grep -q '^koru_sim: the update failed: ' "$work/screen" || fail "no reason given"
    "$koru_unit" status "$work/unit" > "$work/status.after"
    cmp -s "$work/status.before" "$work/status.after" || fail "the unit's status changed"
    cmp -s "$work/active.before" "$(active_image "$work/unit")" || fail "the active partition changed"
    rm -rf "$work"
    ;;

  *)
    echo "usage: usb_update.sh BUILD WORK reference|cuts K SHARDS|tampered" >&2
    exit 2
    ;;
esac
