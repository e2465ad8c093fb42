# What the power-cut sweeps of the simulated car share; sourced by the
# scripts of each road, which set `build` first and then define:
#   car_cut UNIT N     the road's update with the power cut at durable step N
#                      (koru_sim's status is the function's)
#   car_again UNIT     the car once more without a cut (status likewise)
#   end_state UNIT     prints what the end of the update is compared by
# The sweep itself: `sweep_reference WORK` after the uncut update has left
# WORK/ref and WORK/steps; `sweep_cuts WORK K SHARDS` cuts at every step N
# with N % SHARDS == K, on a fresh unit each, made by `sweep_new_unit UNIT`,
# which the road defines too.
koru_unit="$build/host/koru_unit"
koru_sim="$build/koru_sim"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A fresh unit trusting CA.
new_unit() {
  local unit="$1" ca="$2"
  rm -rf "$unit"
  "$koru_unit" create "$unit" >/dev/null
  "$koru_unit" trust "$unit" "$ca"
}

active_image() {
  local unit="$1"
  local dev
  dev="$("$koru_unit" status "$unit" | sed -n 's/^active_partition=//p')"
  echo "$unit/dev/${dev#/dev/}"
}

# What a finished update must not leave behind: staged images, pending
# records, siblings of atomic writes, the injector's stash and anything in
# the install cache.
leftovers() {
  local unit="$1"
  find "$unit/fs" -path "$unit/fs/usb0" -prune -o \
    \( -name '*_new.img' -o -name '*.tmp' -o -name '*_tmp' -o -name '*.temp' -o -name '*_bk' \
       -o -name '.koru_powercut' \) -print
  if [ -d "$unit/fs/rwdata/.Pending" ]; then find "$unit/fs/rwdata/.Pending" -mindepth 1 ! -type d; fi
  if [ -d "$unit/fs/images/koru_installcache" ]; then find "$unit/fs/images/koru_installcache" -mindepth 1 ! -type d; fi
}

# Keeps the uncut update's end as the reference of the cuts.
sweep_reference() {
  local work="$1"
  local left
  left="$(leftovers "$work/ref")"
  [ -z "$left" ] || fail "left behind: $left"
  end_state "$work/ref" > "$work/end"
}

# One cut: the first run ends at the cut, the second goes on without one.
# Prints what is wrong, nothing when all is well.
sweep_one_cut() {
  local unit="$1" n="$2" end="$3" rc left
  sweep_new_unit "$unit"
  set +e
  car_cut "$unit" "$n" > "$unit.screen" 2>&1
  rc=$?
  set -e
  [ "$rc" = 3 ] || { echo "koru_sim ended with $rc, not 3"; return; }
  set +e
  car_again "$unit" >> "$unit.screen" 2>&1
  rc=$?
  set -e
  # A cut after the activation was made durable leaves nothing to do.
  if [ "$rc" != 0 ] && ! grep -q '^koru_sim: the update ended without new software$' "$unit.screen"; then
    echo "the car did not finish the update (status $rc)"
    return
  fi
  if ! end_state "$unit" | cmp -s "$end" -; then
    if grep -q '^screen: installation completed' "$unit.screen"; then
      echo -n "success reported for packages that are not installed; "
    fi
    echo "another end: $(end_state "$unit" | diff "$end" - | grep '^[<>]' | tr '\n' ' ')"
    return
  fi
  left="$(leftovers "$unit" | tr '\n' ' ')"
  [ -z "$left" ] || echo "left behind: $left"
}

# The cuts of one worker: steps FIRST, FIRST + STRIDE, ... on a unit of its
# own; the report of each cut that went wrong goes to REPORT, the number of
# cuts made to REPORT.count.
sweep_worker() {
  local work="$1" first="$2" stride="$3" unit="$4" report="$5"
  local steps n what tried=0
  steps="$(cat "$work/steps")"
  : > "$report"
  for ((n = first; n <= steps; n += stride)); do
    what="$(sweep_one_cut "$unit" "$n" "$work/end")"
    tried=$((tried + 1))
    if [ -n "$what" ]; then
      {
        echo "cut at step $n of $steps: $what"
        sed 's/^/    /' "$unit.screen"
        if [ -f "$unit/unit/service.log" ]; then
          echo "    --- the service's log: its last errors and messages"
          grep -E "\[31\]|^message: " "$unit/unit/service.log" | tail -40 | sed 's/^/    /'
        fi
      } >> "$report"
      echo "$n" >> "$report.failed"
    fi
  done
  rm -rf "$unit" "$unit.screen"
  echo "$tried" > "$report.count"
}

# A cut is mostly waiting for the service to go quiet: each shard runs its
# steps in SWEEP_JOBS workers (default 3), on a unit each.
sweep_cuts() {
  local work="$1" shard="$2" shards="$3"
  local jobs="${SWEEP_JOBS:-3}" steps first w tried=0 failed=""
  steps="$(cat "$work/steps")"
  first=$((shard == 0 ? shards : shard))
  for ((w = 0; w < jobs; ++w)); do
    rm -f "$work/report-$shard-$w.failed"
    sweep_worker "$work" $((first + w * shards)) $((shards * jobs)) "$work/cut-$shard-$w" "$work/report-$shard-$w" &
  done
  wait
  for ((w = 0; w < jobs; ++w)); do
    cat "$work/report-$shard-$w"
    tried=$((tried + $(cat "$work/report-$shard-$w.count")))
    [ ! -f "$work/report-$shard-$w.failed" ] || failed="$failed $(cat "$work/report-$shard-$w.failed" | tr '\n' ' ')"
    rm -f "$work/report-$shard-$w" "$work/report-$shard-$w.count" "$work/report-$shard-$w.failed"
  done
  echo "cut at $tried of the $steps durable steps (every step N with N % $shards == $shard)"
  [ -z "$failed" ] || fail "cuts went wrong at steps$(echo "$failed" | tr ' ' '\n' | sort -n | tr '\n' ' ')"
}
