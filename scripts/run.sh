#!/usr/bin/env bash
# Sets up, builds and runs the service's main job: a USB update on a fresh
# simulated car. Without an argument it makes a demo stick
# (scripts/make-stick.sh); `--stick DIR` uses your own stick folder (a
# "demo-ca.pem" in it is installed as the unit's production CA bundle).
# It prints what the car's screen showed, one line per HMI message, and the
# unit's status before and after. KORU_UNIT=DIR uses (or creates) that unit
# and keeps it; otherwise the fresh unit is removed at the end.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
stick=""
while [ $# -gt 0 ]; do
  case "$1" in
    --stick)
      [ $# -ge 2 ] || { echo "usage: run.sh [--stick DIR]" >&2; exit 2; }
      stick="$2"
      shift 2
      ;;
    *)
      echo "usage: run.sh [--stick DIR]" >&2
      exit 2
      ;;
  esac
done
if [ -n "$stick" ]; then
  [ -d "$stick" ] || { echo "run.sh: no stick folder at $stick" >&2; exit 2; }
  stick="$(cd "$stick" && pwd)"
fi

"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target koru_sim koru_unit >/dev/null
koru_unit="$top/build/host/koru_unit"

unit="${KORU_UNIT:-}"
fresh=0
if [ -z "$unit" ]; then
  unit="$top/build/units/run-$(date +%s)-$$"
  fresh=1
fi
cleanup() {
  if [ "$fresh" = 1 ]; then "$koru_unit" remove "$unit" || true; fi
  if [ -n "${demo:-}" ]; then rm -rf "$demo"; fi
}
trap cleanup EXIT
[ -d "$unit" ] || "$koru_unit" create "$unit"
if [ -z "$stick" ]; then
  demo="$top/build/units/stick-$(date +%s)-$$"
  "$top/scripts/make-stick.sh" "$demo" >/dev/null
  stick="$demo"
  echo "demo stick: $(cd "$stick" && find . -type f ! -name demo-ca.pem | sort | sed 's|^\./||' | tr '\n' ' ')"
fi
if [ -f "$stick/demo-ca.pem" ]; then "$koru_unit" trust "$unit" "$stick/demo-ca.pem"; fi

echo "== status before"
"$koru_unit" status "$unit"
echo "== the car"
set +e
"$top/build/koru_sim" --unit "$unit" --stick "$stick"
rc=$?
set -e
echo "== status after"
"$koru_unit" status "$unit"
if [ "$fresh" = 0 ]; then echo "(the service's log: $unit/unit/service.log)"; fi
exit $rc
