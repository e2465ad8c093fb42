#!/usr/bin/env bash
# Writes a demo USB stick into OUTDIR (which must not exist yet):
# "install.lst", the signed packages in "ZellDepot/" (an application and a
# voice image) and "demo-ca.pem", the certificate of the throw-away CA that
# signed them, for `koru_unit trust`. The CA's keys are gone once the
# packages are signed. KORU_STICK_IMAGE_MIB=N makes the image N MiB.
#   make-stick.sh --vin VIN OUTDIR   a factory provisioning stick: its only
#                                    directive file is "VIN.lst", its section
#                                    for that VIN (no install.lst)
set -euo pipefail
vin=()
if [ $# -eq 3 ] && [ "$1" = "--vin" ]; then
  vin=(--vin "$2")
  shift 2
fi
[ $# -eq 1 ] || { echo "usage: make-stick.sh [--vin VIN] OUTDIR" >&2; exit 2; }
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORU_BUILD_DIR:-$top/build}"
"$top/scripts/setup.sh"
[ -f "$build/build.ninja" ] || cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4 --target koru_make_stick >/dev/null
args=("$1" ${vin[@]+"${vin[@]}"})
if [ -n "${KORU_STICK_IMAGE_MIB:-}" ]; then args+=(--image-mib "$KORU_STICK_IMAGE_MIB"); fi
exec "$build/koru_make_stick" "${args[@]}"
