#!/usr/bin/env bash
# A consumer update end to end on the simulated car over a network road,
# with the demo packages: the user's request, the interrogator log posted,
# the cloud's manifest, the downloads, the installation, the reboot and the
# boot that switches.
#   net_update.sh BUILD cloud    at home on WiFi, the cloud serving the packages
#   net_update.sh BUILD phone    through the phone link, the phone serving them
set -euo pipefail
build="$1"
road="$2"
koru_unit="$build/host/koru_unit"
koru_sim="$build/koru_sim"
units="${KORU_UNITS_DIR:-/var/tmp/koru-units}"
mkdir -p "$units"
work="$(mktemp -d "$units/net update.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case "$road" in
  # What only that road's update does: the WiFi consumer update's manifest
  # notice to the manager, or a chunk the phone wrote into the cache.
  cloud) sign='message: KoruWifiConsUpdatThread > KoruMgrThread 0x714' ;;
  phone) sign='message: XelWayService > USBUPDT_MID 0xBA' ;;
  *) echo "usage: net_update.sh BUILD cloud|phone" >&2; exit 2 ;;
esac

"$build/koru_make_stick" "$work/demo" >/dev/null
unit="$work/unit"
"$koru_unit" create "$unit" >/dev/null
"$koru_unit" trust "$unit" "$work/demo/demo-ca.pem"
set +e
"$koru_sim" --unit "$unit" "--$road" "$work/demo/ZellDepot" > "$work/screen" 2>&1
rc=$?
set -e
cat "$work/screen"
[ "$rc" = 0 ] || { tail -50 "$unit/unit/service.log"; fail "the update over the $road road ended with $rc"; }
grep -qF -- "$sign" "$unit/unit/service.log" || fail "the update did not go over the $road road"
grep -q '^car: the service asked for a reboot$' "$work/screen" || fail "no reboot asked for"
grep -q '^screen: the new software is active$' "$work/screen" || fail "no activation shown"

"$koru_unit" status "$unit" > "$work/status"
cat "$work/status"
[ "$(cat "$work/status")" = "active_partition=/dev/hd0t178
image_update=0
provisioned=0
prov_flag=0
version.KPN-DEMO-APP=2.0
version.KPN-DEMO-VOICE=2.0" ] || fail "the unit does not run the new software"
# The cloud keeps its address across the ignitions, as a real one does.
if [ "$road" = cloud ]; then
  addresses="$(grep -o '127\.0\.0\.1:[0-9]*' "$unit/unit/service.log" | sort -u)"
  [ "$(echo "$addresses" | wc -l)" = 1 ] || fail "the cloud moved: $(echo $addresses)"
fi
# Nothing of the consumer update is left in the caches but the ODL in
# force and the log it is built from.
cache_left() {
  find "$unit/fs/images/koru_cache" "$unit/fs/images/koru_installcache" -mindepth 1 ! -type d \
    ! -name Decoded_ODL.xml ! -name Interrogator_Log.xml
}
left="$(cache_left)"
[ -z "$left" ] || fail "left behind: $left"

# The user asks again in the next ignition: the cloud has nothing new, and
# the request leaves nothing behind either.
set +e
"$koru_sim" --unit "$unit" "--$road" "$work/demo/ZellDepot" > "$work/screen" 2>&1
rc=$?
set -e
cat "$work/screen"
[ "$rc" = 1 ] && grep -q '^koru_sim: the cloud has no new software for the unit$' "$work/screen" ||
  { tail -50 "$unit/unit/service.log"; fail "the request after the update did not end with nothing new ($rc)"; }
left="$(cache_left)"
[ -z "$left" ] || fail "the request after the update left behind: $left"
[ "$("$koru_unit" status "$unit")" = "$(cat "$work/status")" ] || fail "the request after the update changed the unit"
echo "ok"
