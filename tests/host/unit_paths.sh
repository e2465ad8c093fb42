#!/usr/bin/env bash
# The unit command works from a checkout and build folder under the host's
# /tmp, in a path with a blank and on a relative unit path: create, run and
# remove, with the program inside seeing the unit's /tmp and not the host's.
set -euo pipefail
tool="$1"
top="$(mktemp -d "/tmp/koru unit paths.XXXXXX")"
marker="$(mktemp /tmp/koru-host-marker.XXXXXX)"
trap 'rm -rf "$top" "$marker"' EXIT
build="$top/check out/build"
mkdir -p "$build"
cp "$tool" "$build/koru_unit"
cat > "$build/probe" <<'PROBE'
#!/bin/sh
# Inside: the host's /tmp is hidden, the unit's is writable, the build
# folder and the working folder are where they are on the host.
set -e
[ ! -e "$1" ] || { echo "host /tmp visible: $1"; exit 3; }
echo inside > /tmp/probe-was-here
[ -x "$2/koru_unit" ] || { echo "build folder not reachable"; exit 4; }
[ "$(pwd -P)" = "$3" ] || { echo "working folder $(pwd -P), not $3"; exit 5; }
[ -d /fs/images ] && [ -e /dev/hd0 ]
PROBE
chmod +x "$build/probe"
cd "$top/check out"
here="$(pwd -P)"
for unit in "units/unit one" "$top/absolute unit"; do
  "$build/koru_unit" create "$unit"
  "$build/koru_unit" run "$unit" -- "$build/probe" "$marker" "$build" "$here"
  # A relative program path resolves against the same working folder inside.
  "$build/koru_unit" run "$unit" -- ./build/probe "$marker" "$build" "$here"
  [ "$(cat "$unit/tmp/probe-was-here")" = inside ]
  "$build/koru_unit" remove "$unit"
  [ ! -e "$unit" ]
done
# A folder that cannot be used is refused in one line naming it.
refused() {
  local name="$1"; shift
  set +e
  err="$("$@" 2>&1)"; rc=$?
  set -e
  [ "$rc" -ne 0 ] && [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] && [[ "$err" == *"$name"* ]] || {
    echo "bad refusal of $name ($rc): $err"; exit 1; }
}
refused "units/missing" "$build/koru_unit" run "units/missing" -- /bin/true
refused "/fs/unit" "$build/koru_unit" create /fs/unit
[ ! -e /fs ]
echo "paths ok"
