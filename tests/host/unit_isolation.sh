#!/usr/bin/env bash
# Two units side by side do not see each other, and the host keeps no /fs.
set -euo pipefail
tool="$1"; parent="$2"
a="$parent/iso-a-$$"; b="$parent/iso-b-$$"
trap '"$tool" remove "$a" 2>/dev/null || true; "$tool" remove "$b" 2>/dev/null || true' EXIT
"$tool" create "$a"; "$tool" create "$b"
"$tool" run "$a" -- sh -c 'echo A > /fs/images/who' &
"$tool" run "$b" -- sh -c 'echo B > /fs/images/who' &
wait
[ "$("$tool" run "$a" -- cat /fs/images/who)" = A ]
[ "$("$tool" run "$b" -- cat /fs/images/who)" = B ]
[ ! -e /fs ] && [ ! -e /pps ]
echo isolated
