#!/usr/bin/env bash
# The car's command lines: koru_unit status and trust on a fresh unit, and
# what koru_sim refuses before it starts an ignition.
set -euo pipefail
build="$1"
koru_unit="$build/host/koru_unit"
koru_sim="$build/koru_sim"
units="${KORU_UNITS_DIR:-/var/tmp/koru-units}"
mkdir -p "$units"
work="$(mktemp -d "$units/sim commands.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect() {  # expect STATUS TEXT COMMAND...: exits with STATUS, output holds TEXT
  local want="$1" text="$2"
  shift 2
  set +e
  out="$("$@" 2>&1)"
  rc=$?
  set -e
  [ "$rc" = "$want" ] || fail "$* ended with $rc, not $want: $out"
  case "$out" in *"$text"*) ;; *) fail "$* did not say '$text': $out" ;; esac
}

unit="$work/unit"
"$koru_unit" create "$unit"
# A fresh unit runs its first partition, nothing is marked, nothing installed.
# It is not provisioned: the store at the end of its hd0 image reads zero.
[ "$("$koru_unit" status "$unit")" = "active_partition=/dev/hd0t177
image_update=0
provisioned=0
prov_flag=0" ] || fail "fresh status: $("$koru_unit" status "$unit")"

# The provisioning state and flag are the bytes 2186 and 0 of the image's
# last MiB.
store_byte() {  # store_byte OFFSET VALUE
  local size
  size=$(stat -c %s "$unit/dev/hd0")
  printf "\\$(printf %03o "$2")" | dd of="$unit/dev/hd0" bs=1 seek=$((size - 1048576 + $1)) conv=notrunc status=none
}
store_byte 2186 1
[ "$("$koru_unit" status "$unit" | grep '^prov')" = "provisioned=1
prov_flag=0" ] || fail "state only: $("$koru_unit" status "$unit")"
store_byte 0 7
store_byte 2186 0
[ "$("$koru_unit" status "$unit" | grep '^prov')" = "provisioned=0
prov_flag=7" ] || fail "flag only: $("$koru_unit" status "$unit")"
store_byte 0 0

# A version record in the store is one line, by part number; other files
# of the store are not records.
mkdir -p "$unit/fs/rwdata/.Version"
printf 'Kelm Part Number = KPN-B\nVersion Number = 2.1\n' > "$unit/fs/rwdata/.Version/KPN-B_Version.inf"
printf 'Kelm Part Number = KPN-A\nVersion Number = 1.0\n' > "$unit/fs/rwdata/.Version/KPN-A_Version.inf"
printf 'Kelm Part Number = KPN-C\n' > "$unit/fs/rwdata/.Version/KORU_UpdateDetails.txt"
[ "$("$koru_unit" status "$unit" | grep '^version\.')" = "version.KPN-A=1.0
version.KPN-B=2.1" ] || fail "versions: $("$koru_unit" status "$unit")"

# trust installs a PEM bundle byte for byte and refuses anything else.
printf 'not a certificate\n' > "$work/junk.pem"
expect 1 "not a PEM certificate bundle" "$koru_unit" trust "$unit" "$work/junk.pem"
[ ! -e "$unit/fs/mp/usr/share/kelm_prod_ca_certs.pem" ] || fail "a refused bundle was installed"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 1 -subj "/CN=Trust Test" 2>/dev/null
"$koru_unit" trust "$unit" "$work/ca.pem"
cmp "$work/ca.pem" "$unit/fs/mp/usr/share/kelm_prod_ca_certs.pem" || fail "the bundle differs"
expect 1 "is not a unit" "$koru_unit" trust "$work/nowhere" "$work/ca.pem"
expect 1 "is not a unit" "$koru_unit" status "$work/nowhere"

# koru_sim: usage errors are 2, a stick without a directive file is refused.
mkdir -p "$work/stick"
expect 2 "usage" "$koru_sim" --unit "$unit"
expect 2 "no unit at" "$koru_sim" --unit "$work/nowhere" --stick "$work/stick"
expect 2 "no stick folder" "$koru_sim" --unit "$unit" --stick "$work/nostick"
expect 2 "--cut-at takes" "$koru_sim" --unit "$unit" --stick "$work/stick" --cut-at 0
expect 2 "usage" "$koru_sim" --unit "$unit" --stick "$work/stick" --cut-at 3 --count-cuts
expect 1 "refused: the stick holds no directive file" "$koru_sim" --unit "$unit" --stick "$work/stick"
[ -z "$(ls -A "$unit/fs/usb0")" ] || fail "a refused stick was put into the unit"
# One road at a time; a network road needs a folder with packages.
expect 2 "usage" "$koru_sim" --unit "$unit" --stick "$work/stick" --cloud "$work/stick"
expect 2 "usage" "$koru_sim" --unit "$unit" --cloud "$work/stick" --phone "$work/stick"
expect 2 "no package folder" "$koru_sim" --unit "$unit" --phone "$work/nopackages"
expect 1 "refused: the package folder holds no package" "$koru_sim" --unit "$unit" --cloud "$work/stick"
# The car's VIN: one line of 17 letters and digits, the same every time.
vin="$("$koru_sim" --unit "$unit" --print-vin)"
[[ "$vin" =~ ^[A-Z0-9]{17}$ ]] || fail "not a VIN: $vin"
[ "$("$koru_sim" --unit "$unit" --print-vin)" = "$vin" ] || fail "the VIN changed"
expect 2 "usage" "$koru_sim" --unit "$unit" --print-vin --stick "$work/stick"
expect 2 "no unit at" "$koru_sim" --unit "$work/nowhere" --print-vin
# A provisioning stick has the VIN directive file and no ordinary one.
mkdir -p "$work/prov"
: > "$work/prov/OTHERVIN.lst"
expect 1 "refused: the stick holds no directive file for the car's VIN ($vin.lst)" \
  "$koru_sim" --unit "$unit" --provision-stick "$work/prov"
: > "$work/prov/$vin.lst"
: > "$work/prov/install.lst"
expect 1 "refused: a provisioning stick holds no install.lst or autoinstall.lst" \
  "$koru_sim" --unit "$unit" --provision-stick "$work/prov"
expect 2 "usage" "$koru_sim" --unit "$unit" --provision-stick "$work/prov" --stick "$work/prov"
[ -z "$(ls -A "$unit/fs/usb0")" ] || fail "a refused provisioning stick was put into the unit"
echo "ok"
