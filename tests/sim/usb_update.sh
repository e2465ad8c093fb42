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
koru_unit="$build/host/koru_unit"
koru_sim="$build/koru_sim"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

new_unit() {
  local unit="$1" stick="$2"
  rm -rf "$unit"
  "$koru_unit" create "$unit" >/dev/null
  "$koru_unit" trust "$unit" "$stick/demo-ca.pem"
}

active_image() {
  local unit="$1"
  local dev
  dev="$("$koru_unit" status "$unit" | sed -n 's/^active_partition=//p')"
  echo "$unit/dev/${dev#/dev/}"
}

# What a finished update must not leave behind: staged images, pending
# records, siblings of atomic writes and the injector's stash.
leftovers() {
  local unit="$1"
  find "$unit/fs" -path "$unit/fs/usb0" -prune -o \
    \( -name '*_new.img' -o -name '*.tmp' -o -name '*_tmp' -o -name '*.temp' -o -name '*_bk' \
       -o -name '.koru_powercut' \) -print
  if [ -d "$unit/fs/rwdata/.Pending" ]; then find "$unit/fs/rwdata/.Pending" -mindepth 1 ! -type d; fi
  if [ -d "$unit/fs/images/koru_installcache" ]; then find "$unit/fs/images/koru_installcache" -mindepth 1 ! -type d; fi
}

case "$mode" in
  reference)
    rm -rf "$work"
    mkdir -p "$work"
    "$build/koru_make_stick" "$work/stick" >/dev/null
    new_unit "$work/ref" "$work/stick"
    "$koru_unit" status "$work/ref" > "$work/status.before"
    set +e
    "$koru_sim" --unit "$work/ref" --stick "$work/stick" --count-cuts > "$work/screen" 2>&1
    rc=$?
    set -e
    cat "$work/screen"
    [ "$rc" = 0 ] || fail "the uninterrupted update ended with $rc"
    steps="$(sed -n 's/^durable_steps=//p' "$work/screen")"
    [ -n "$steps" ] && [ "$steps" -gt 0 ] || fail "no durable steps counted"
    echo "$steps" > "$work/steps"
    "$koru_unit" status "$work/ref" > "$work/status"
    cat "$work/status"
    # The unit switched and runs the stick's versions.
    ! cmp -s "$work/status.before" "$work/status" || fail "the status did not change"
    grep -q '^active_partition=/dev/hd0t178$' "$work/status" || fail "the partition was not switched"
    grep -q '^version\.' "$work/status" || fail "no installed version"
    grep -q '^screen: update progress: package 1 of' "$work/screen" || fail "no progress shown"
    left="$(leftovers "$work/ref")"
    [ -z "$left" ] || fail "left behind: $left"
    cp "$(active_image "$work/ref")" "$work/active.img"
    echo "the update made $steps durable steps"
    ;;

  cuts)
    shard="$4"
    shards="$5"
    steps="$(cat "$work/steps")"
    unit="$work/cut-$shard"
    tried=0
    failed=()
    # One cut: the first run ends at the cut, the second goes on with the
    # stick still inserted. Prints what is wrong, nothing when all is well.
    one_cut() {
      local n="$1" rc
      new_unit "$unit" "$work/stick"
      set +e
      "$koru_sim" --unit "$unit" --stick "$work/stick" --cut-at "$n" > "$unit.screen" 2>&1
      rc=$?
      set -e
      [ "$rc" = 3 ] || { echo "koru_sim ended with $rc, not 3"; return; }
      set +e
      "$koru_sim" --unit "$unit" --stick "$work/stick" >> "$unit.screen" 2>&1
      rc=$?
      set -e
      # A cut after the activation was made durable leaves nothing to do.
      if [ "$rc" != 0 ] && ! grep -q '^koru_sim: the update ended without new software$' "$unit.screen"; then
        echo "the car did not finish the update (status $rc)"
        return
      fi
      "$koru_unit" status "$unit" > "$unit.status"
      if ! cmp -s "$work/status" "$unit.status"; then
        if grep -q '^screen: installation completed' "$unit.screen"; then
          echo -n "success reported for packages that are not installed; "
        fi
        echo "another status: $(diff "$work/status" "$unit.status" | grep '^[<>]' | tr '\n' ' ')"
        return
      fi
      cmp -s "$work/active.img" "$(active_image "$unit")" || { echo "the active partition differs"; return; }
      local left
      left="$(leftovers "$unit" | tr '\n' ' ')"
      [ -z "$left" ] || echo "left behind: $left"
    }
    for ((n = (shard == 0 ? shards : shard); n <= steps; n += shards)); do
      what="$(one_cut "$n")"
      tried=$((tried + 1))
      if [ -n "$what" ]; then
        failed+=("$n")
        echo "cut at step $n of $steps: $what"
        sed 's/^/    /' "$unit.screen"
      fi
    done
    rm -rf "$unit" "$unit.screen" "$unit.status"
    echo "cut at $tried of the $steps durable steps (every step N with N % $shards == $shard)"
    [ ${#failed[@]} = 0 ] || fail "${#failed[@]} cuts went wrong: steps ${failed[*]}"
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
    new_unit "$work/unit" "$work/stick"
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
