#!/usr/bin/env bash
# Sets up, builds and runs the service's main job in a fresh simulated unit:
# the simulated car boots the service against fake head-unit services and
# prints the service's log. KORU_UNIT=DIR reuses (or creates) a unit, so that
# a second run is the next ignition cycle of the same car.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target koru_sim koru_unit
unit_dir="${KORU_UNIT:-}"
fresh=0
if [ -z "$unit_dir" ]; then
  unit_dir="$top/build/units/run-$(date +%s)-$$"
  fresh=1
fi
[ -d "$unit_dir" ] || "$top/build/host/koru_unit" create "$unit_dir"
set +e
"$top/build/host/koru_unit" run "$unit_dir" -- "$top/build/koru_sim" "$@"
rc=$?
set -e
if [ "$fresh" = 1 ]; then "$top/build/host/koru_unit" remove "$unit_dir"; fi
exit $rc
