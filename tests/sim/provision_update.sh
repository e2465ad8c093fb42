#!/usr/bin/env bash
# The two factory provisioning roads end to end on the simulated car, with
# the demo packages, on a fresh (unprovisioned) unit.
#   provision_update.sh BUILD WORK ROAD reference      the whole provisioning, uninterrupted,
#                                                      counting its durable steps (the fixture
#                                                      of the cuts), then a second run
#   provision_update.sh BUILD WORK ROAD cuts K SHARDS [STRIDE]
#                                                      a power cut at every STRIDE-th durable
#                                                      step N = STRIDE * M of the reference
#                                                      (default every step) with
#                                                      M % SHARDS == K, then one more run of
#                                                      the same road
#   provision_update.sh BUILD WORK wifi unknown        a unit the provisioning server does not
#                                                      know is refused with the reason
# ROAD is stick (a stick whose only directive file is the car's VIN plus
# ".lst") or wifi (diagnostic command 146, the factory access point and its
# provisioning server). After a cut and one more run the unit must end
# exactly as the uncut provisioning left it: status lines, partition
# images, version records, provisioning store, the caches' files.
set -euo pipefail
build="$1"
work="$2"
road="$3"
mode="$4"
koru_unit="$build/host/koru_unit"
koru_sim="$build/koru_sim"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case "$road" in
  stick) road_flag=--provision-stick ;;
  wifi) road_flag=--provision-wifi ;;
  *) echo "usage: provision_update.sh BUILD WORK stick|wifi reference|cuts K SHARDS|unknown" >&2; exit 2 ;;
esac

new_unit() {
  local unit="$1"
  rm -rf "$unit"
  "$koru_unit" create "$unit" >/dev/null
  "$koru_unit" trust "$unit" "$work/stick/demo-ca.pem"
}

# The road's medium: the stick folder, or the folder of its packages.
medium() {
  case "$road" in
    stick) echo "$work/stick" ;;
    wifi) echo "$work/stick/ZellDepot" ;;
  esac
}

# Everything the comparison covers, into files beside OUT: the status
# lines, the partition and image files, the version records, the
# provisioning store (the last MiB of hd0) and the names of the caches'
# files.
snapshot() {
  local unit="$1" out="$2" f
  "$koru_unit" status "$unit" > "$out.status"
  (cd "$unit" && find dev -name 'hd0t*' && find fs/images -maxdepth 1 -name '*.img') | sort |
    (cd "$unit" && xargs -r sha256sum) > "$out.images"
  : > "$out.versions"
  if [ -d "$unit/fs/rwdata/.Version" ]; then
    (cd "$unit/fs/rwdata/.Version" && for f in $(find . -type f | sort); do echo "== $f"; cat "$f"; done) \
      > "$out.versions"
  fi
  tail -c 1048576 "$unit/dev/hd0" > "$out.store"
  (cd "$unit/fs/images" && find . -path './koru_*cache/*' ! -type d | sort) > "$out.cache"
}

# What differs between two snapshots (nothing when they are the same), in
# all their parts or in the ones named.
differences() {
  local a="$1" b="$2" part parts=(status images versions store cache)
  if [ $# -gt 2 ]; then parts=("${@:3}"); fi
  for part in "${parts[@]}"; do
    if ! cmp -s "$a.$part" "$b.$part"; then
      case "$part" in
        store) echo -n "the provisioning store differs; " ;;
        *) echo -n "$part: $(diff "$a.$part" "$b.$part" | grep '^[<>]' | tr '\n' ' '); " ;;
      esac
    fi
  done
}

# What a finished provisioning must not leave behind: packages, the bill
# of materials, staged images, pending records, siblings of atomic writes
# and the injector's stash.
leftovers() {
  local unit="$1"
  find "$unit/fs" -path "$unit/fs/usb0" -prune -o \
    \( -name '*.tar.gz' -o -name 'Prov_BOM.lst' -o -name '*_new.img' -o -name '*.tmp' -o -name '*_tmp' \
       -o -name '*.temp' -o -name '*_bk' -o -name '.koru_powercut' \) -print
  if [ -d "$unit/fs/rwdata/.Pending" ]; then find "$unit/fs/rwdata/.Pending" -mindepth 1 ! -type d; fi
  if [ -d "$unit/fs/images/koru_installcache" ]; then find "$unit/fs/images/koru_installcache" -mindepth 1 ! -type d; fi
}

case "$mode" in
  reference)
    rm -rf "$work"
    mkdir -p "$work"
    "$koru_unit" create "$work/probe" >/dev/null
    vin="$("$koru_sim" --unit "$work/probe" --print-vin)"
    rm -rf "$work/probe"
    "$build/koru_make_stick" "$work/stick" --vin "$vin" >/dev/null
    [ -f "$work/stick/$vin.lst" ] && [ ! -e "$work/stick/install.lst" ] || fail "not a provisioning stick"
    new_unit "$work/ref"
    snapshot "$work/ref" "$work/before"
    grep -qx 'provisioned=0' "$work/before.status" && grep -qx 'prov_flag=0' "$work/before.status" ||
      fail "a fresh unit is provisioned: $(cat "$work/before.status")"
    set +e
    "$koru_sim" --unit "$work/ref" "$road_flag" "$(medium)" --count-cuts > "$work/screen" 2>&1
    rc=$?
    set -e
    cat "$work/screen"
    [ "$rc" = 0 ] || { tail -40 "$work/ref/unit/service.log"; fail "the uninterrupted provisioning ended with $rc"; }
    steps="$(sed -n 's/^durable_steps=//p' "$work/screen")"
    [ -n "$steps" ] && [ "$steps" -gt 0 ] || fail "no durable steps counted"
    echo "$steps" > "$work/steps"
    snapshot "$work/ref" "$work/after"
    cat "$work/after.status"
    grep -q '^car: the service asked for a reboot$' "$work/screen" || fail "no reboot asked for"
    grep -q '^screen: the new software is active$' "$work/screen" || fail "no activation shown"
    # The unit switched and runs the packages' versions. Only the stick
    # marks it provisioned; nothing does after a WiFi provisioning.
    case "$road" in
      stick) provisioned=1 ;;
      wifi) provisioned=0 ;;
    esac
    [ "$(cat "$work/after.status")" = "active_partition=/dev/hd0t178
image_update=0
provisioned=$provisioned
prov_flag=$provisioned
version.KPN-DEMO-APP=2.0
version.KPN-DEMO-VOICE=2.0" ] || fail "the unit does not run the provisioned software"
    left="$(leftovers "$work/ref")"
    [ -z "$left" ] || fail "left behind: $left"
    if [ "$road" = wifi ]; then
      grep -qF 'Connectivity is established for WiFi Provisioning' "$work/ref/unit/service.log" ||
        fail "the unit did not join the factory access point"
      grep -qF 'message: KoruWifiProvThread > KoruMgrThread 0x714' "$work/ref/unit/service.log" ||
        fail "the bill of materials did not come through the provisioning thread"
    fi
    echo "the provisioning made $steps durable steps"

    # A second run: the stick is passed over on the provisioned unit; a
    # second WiFi provisioning offers the installed versions again, which
    # the installation refuses as the same versions, keeping the bill of
    # materials and the downloaded packages in the caches (a refused
    # version leaves the caches as they are). Either way the unit's
    # software, partitions and provisioning stay as they are.
    set +e
    "$koru_sim" --unit "$work/ref" "$road_flag" "$(medium)" > "$work/screen2" 2>&1
    rc=$?
    set -e
    cat "$work/screen2"
    [ "$rc" = 1 ] || fail "a second provisioning ended with $rc, not 1"
    case "$road" in
      stick) want='koru_sim: the unit did not take the stick: it is provisioned already' ;;
      wifi) want='koru_sim: the update failed' ;;
    esac
    grep -qxF "$want" "$work/screen2" || fail "the second run did not say '$want'"
    snapshot "$work/ref" "$work/again"
    what="$(differences "$work/after" "$work/again" status images versions store)"
    [ -z "$what" ] || fail "the second run changed the unit: $what"
    if [ "$road" = wifi ]; then
      (cat "$work/after.cache"; echo ./koru_cache/Prov_BOM.lst
       for p in "$work/stick/ZellDepot"/*.tar.gz; do echo "./koru_installcache/${p##*/}"; done) | sort > "$work/kept.cache"
      cmp -s "$work/kept.cache" "$work/again.cache" ||
        fail "the refused second provisioning kept other files: $(diff "$work/kept.cache" "$work/again.cache" | tr '\n' ' ')"
    else
      cmp -s "$work/after.cache" "$work/again.cache" || fail "the passed-over stick changed the caches"
    fi
    ;;

  cuts)
    shard="$5"
    shards="$6"
    stride="${7:-1}"
    steps="$(cat "$work/steps")"
    unit="$work/cut-$shard"
    tried=0
    failed=()
    # One cut: the first run ends at the cut, the second goes on (the stick
    # still inserted, or the tester asking again). Prints what is wrong,
    # nothing when all is well.
    one_cut() {
      local n="$1" rc
      new_unit "$unit"
      set +e
      "$koru_sim" --unit "$unit" "$road_flag" "$(medium)" --cut-at "$n" > "$unit.screen" 2>&1
      rc=$?
      set -e
      [ "$rc" = 3 ] || { echo "koru_sim ended with $rc, not 3"; return; }
      set +e
      "$koru_sim" --unit "$unit" "$road_flag" "$(medium)" >> "$unit.screen" 2>&1
      rc=$?
      set -e
      # A cut after the provisioning was made durable leaves nothing new to
      # do: the stick is passed over, the same versions are refused, or the
      # resumed installation activated nothing more.
      if [ "$rc" != 0 ] && ! grep -qx -e 'koru_sim: the unit did not take the stick: it is provisioned already' \
           -e 'koru_sim: the update failed' -e 'koru_sim: the update ended without new software' "$unit.screen"; then
        echo "the car did not finish the provisioning (status $rc)"
        return
      fi
      snapshot "$unit" "$unit.snap"
      local what
      what="$(differences "$work/after" "$unit.snap")"
      # A refused same-version provisioning ends as the reference's second
      # run did, its caches holding at most what that run kept there.
      if [ -n "$what" ] && [ "$rc" != 0 ] && [ "$road" = wifi ] &&
         [ -z "$(differences "$work/after" "$unit.snap" status images versions store)" ] &&
         [ -z "$(comm -23 "$unit.snap.cache" "$work/again.cache")" ]; then
        return
      fi
      if [ -n "$what" ]; then
        if [ "$rc" != 0 ]; then echo -n "the run after the cut failed; "; fi
        echo "$what"
        return
      fi
      local left
      left="$(leftovers "$unit" | tr '\n' ' ')"
      [ -z "$left" ] || echo "left behind: $left"
    }
    for ((m = (shard == 0 ? shards : shard), n = m * stride; n <= steps; m += shards, n = m * stride)); do
      what="$(one_cut "$n")"
      tried=$((tried + 1))
      if [ -n "$what" ]; then
        failed+=("$n")
        echo "cut at step $n of $steps: $what"
        sed 's/^/    /' "$unit.screen"
      fi
    done
    rm -rf "$unit" "$unit.screen" "$unit".snap.*
    echo "cut at $tried of the $steps durable steps (every step N = $stride * M with M % $shards == $shard)"
    [ ${#failed[@]} = 0 ] || fail "${#failed[@]} cuts went wrong: steps ${failed[*]}"
    ;;

  unknown)
    [ "$road" = wifi ] || fail "only the WiFi road asks a server"
    rm -rf "$work"
    mkdir -p "$work"
    "$build/koru_make_stick" "$work/stick" >/dev/null
    new_unit "$work/unit"
    # The unit carries an ESN of its own, which the factory never gave out.
    size=$(stat -c %s "$work/unit/dev/hd0")
    printf 'OTHERESN' | dd of="$work/unit/dev/hd0" bs=1 seek=$((size - 1048576 + 129)) conv=notrunc status=none
    snapshot "$work/unit" "$work/before"
    set +e
    "$koru_sim" --unit "$work/unit" --provision-wifi "$work/stick/ZellDepot" > "$work/screen" 2>&1
    rc=$?
    set -e
    cat "$work/screen"
    [ "$rc" = 1 ] || fail "an unknown unit ended with $rc, not 1"
    grep -qxF 'koru_sim: the provisioning failed: the provisioning server knows no unit with VIN '"$("$koru_sim" --unit "$work/unit" --print-vin)"' and ESN OTHERESN (404)' \
      "$work/screen" || fail "no reason given"
    snapshot "$work/unit" "$work/after"
    for part in status images versions store cache; do
      cmp -s "$work/before.$part" "$work/after.$part" || fail "the refused unit's $part changed"
    done
    rm -rf "$work"
    ;;

  *)
    echo "usage: provision_update.sh BUILD WORK stick|wifi reference|cuts K SHARDS|unknown" >&2
    exit 2
    ;;
esac
