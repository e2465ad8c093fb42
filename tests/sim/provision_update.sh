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
source "$(dirname "$0")/power_cuts.sh"

case "$road" in
  stick) road_flag=--provision-stick ;;
  wifi) road_flag=--provision-wifi ;;
  *) echo "usage: provision_update.sh BUILD WORK stick|wifi reference|cuts K SHARDS [STRIDE]|unknown" >&2; exit 2 ;;
esac

# The road's medium: the stick folder, or the folder of its packages.
medium() {
  case "$road" in
    stick) echo "$work/stick" ;;
    wifi) echo "$work/stick/ZellDepot" ;;
  esac
}

# The road's side of the sweep: the stick stays inserted across the runs,
# or the tester asks again.
sweep_new_unit() { new_unit "$1" "$work/stick/demo-ca.pem"; }
car_cut() { "$koru_sim" --unit "$1" "$road_flag" "$(medium)" --cut-at "$2"; }
car_again() { "$koru_sim" --unit "$1" "$road_flag" "$(medium)"; }

# Everything the comparison covers: the status lines, the partition and
# image files, the version records, the provisioning store (the last MiB
# of hd0) and the names of the caches' files (the lines "cache NAME").
end_state() {
  local unit="$1"
  "$koru_unit" status "$unit"
  unit_hashes "$unit"
  echo "provisioning store $(tail -c 1048576 "$unit/dev/hd0" | sha256sum | cut -d' ' -f1)"
  (cd "$unit/fs/images" && find . -path './koru_*cache/*' ! -type d | sort | sed 's/^/cache /')
}
# The end without the caches' files, and the caches' files alone.
without_caches() { grep -v '^cache ' "$@" || true; }
caches_of() { grep '^cache ' "$@" | sort || true; }

# A finished provisioning leaves no package and no bill of materials.
road_leftovers() {
  find "$1/fs" -path "$1/fs/usb0" -prune -o \( -name '*.tar.gz' -o -name 'Prov_BOM.lst' \) -print
}

# A cut after the provisioning was made durable leaves nothing new to do:
# the stick is passed over, the same versions are refused, or the resumed
# installation activated nothing more.
sweep_endings=('koru_sim: the unit did not take the stick: it is provisioned already'
  'koru_sim: the update failed' 'koru_sim: the update ended without new software')

# A refused same-version WiFi provisioning ends as the reference's second
# run did, its caches holding at most what that run kept there.
other_end_accepted() {
  local unit="$1" rc="$2"
  [ "$rc" != 0 ] && [ "$road" = wifi ] || return 1
  cmp -s <(without_caches "$work/end") <(end_state "$unit" | without_caches) &&
    [ -z "$(comm -23 <(end_state "$unit" | caches_of) <(caches_of "$work/again"))" ]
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
    sweep_new_unit "$work/ref"
    "$koru_unit" status "$work/ref" > "$work/before.status"
    grep -qx 'provisioned=0' "$work/before.status" && grep -qx 'prov_flag=0' "$work/before.status" ||
      fail "a fresh unit is provisioned: $(cat "$work/before.status")"
    sweep_count "$work" "$road_flag" "$(medium)"
    "$koru_unit" status "$work/ref" > "$work/after.status"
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
    sweep_reference "$work"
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
    end_state "$work/ref" > "$work/again"
    cmp -s <(without_caches "$work/end") <(without_caches "$work/again") ||
      fail "the second run changed the unit: $(diff <(without_caches "$work/end") <(without_caches "$work/again") |
        grep '^[<>]' | tr '\n' ' ')"
    if [ "$road" = wifi ]; then
      (caches_of "$work/end"; echo "cache ./koru_cache/Prov_BOM.lst"
       for p in "$work/stick/ZellDepot"/*.tar.gz; do echo "cache ./koru_installcache/${p##*/}"; done) | sort > "$work/kept"
    else
      caches_of "$work/end" > "$work/kept"
    fi
    cmp -s "$work/kept" <(caches_of "$work/again") ||
      fail "the second run kept other files: $(diff "$work/kept" <(caches_of "$work/again") | tr '\n' ' ')"
    ;;

  cuts)
    sweep_cuts "$work" "$5" "$6" "${7:-1}"
    ;;

  unknown)
    [ "$road" = wifi ] || fail "only the WiFi road asks a server"
    rm -rf "$work"
    mkdir -p "$work"
    "$build/koru_make_stick" "$work/stick" >/dev/null
    sweep_new_unit "$work/unit"
    # The unit carries an ESN of its own, which the factory never gave out.
    size=$(stat -c %s "$work/unit/dev/hd0")
    printf 'OTHERESN' | dd of="$work/unit/dev/hd0" bs=1 seek=$((size - 1048576 + 129)) conv=notrunc status=none
    end_state "$work/unit" > "$work/before"
    set +e
    "$koru_sim" --unit "$work/unit" --provision-wifi "$work/stick/ZellDepot" > "$work/screen" 2>&1
    rc=$?
    set -e
    cat "$work/screen"
    [ "$rc" = 1 ] || fail "an unknown unit ended with $rc, not 1"
    grep -qxF 'koru_sim: the provisioning failed: the provisioning server knows no unit with VIN '"$("$koru_sim" --unit "$work/unit" --print-vin)"' and ESN OTHERESN (404)' \
      "$work/screen" || fail "no reason given"
    end_state "$work/unit" | cmp -s "$work/before" - ||
      fail "the refused unit changed: $(end_state "$work/unit" | diff "$work/before" - | grep '^[<>]' | tr '\n' ' ')"
    rm -rf "$work"
    ;;

  *)
    echo "usage: provision_update.sh BUILD WORK stick|wifi reference|cuts K SHARDS [STRIDE]|unknown" >&2
    exit 2
    ;;
esac
