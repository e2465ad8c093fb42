# What the power-cut sweeps of the simulated car share; sourced by the
# scripts of each road, which set `build` first and then define:
#   car_cut UNIT N     the road's update with the power cut at durable step N
#                      (koru_sim's status is the function's)
#   car_again UNIT     the car once more without a cut (status likewise)
#   end_state UNIT     prints what the end of the update is compared by
# The sweep itself: `sweep_count WORK ARGS...` runs the uncut update,
# `sweep_reference WORK` after the uncut update has left
# WORK/ref and WORK/steps; `sweep_cuts WORK K SHARDS [STRIDE]` cuts at every
# step N = STRIDE * M (STRIDE 1 by default) with M % SHARDS == K, on a fresh
# unit each, made by `sweep_new_unit UNIT`, which the road defines too.
# A road may also define
#   road_leftovers UNIT          prints what else its finished update must not
#                                leave behind
#   other_end_accepted UNIT RC   true for an end that differs from the uncut
#                                one and still stands (RC: the second run's
#                                status)
# and set `sweep_endings`, the lines of koru_sim with which the run after a
# cut may fail because nothing was left to do.
koru_unit="$build/host/koru_unit"
koru_sim="$build/koru_sim"
# A cut after the activation was made durable leaves nothing to do.
sweep_endings=('koru_sim: the update ended without new software')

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

# The hashes of the unit's partitions, image files and version records, a
# line each ("PATH HASH").
unit_hashes() {
  local unit="$1" f
  for f in "$unit"/dev/hd0t* "$unit"/fs/images/*.img "$unit"/fs/rwdata/.Version/*; do
    if [ -f "$f" ]; then echo "${f#"$unit"/} $(sha256sum < "$f" | cut -d' ' -f1)"; fi
  done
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
  if declare -F road_leftovers > /dev/null; then road_leftovers "$unit"; fi
}

# Whether SCREEN ends in one of the endings that leave nothing to do.
nothing_left_to_do() {
  local screen="$1" ending args=()
  for ending in "${sweep_endings[@]}"; do args+=(-e "$ending"); done
  grep -qxF "${args[@]}" "$screen"
}

# The uncut update on WORK/ref, koru_sim given ARGS, counting its durable
# steps into WORK/steps and `steps`, its screen shown and kept in
# WORK/screen; fails unless it ended well.
sweep_count() {
  local work="$1" rc
  shift
  set +e
  "$koru_sim" --unit "$work/ref" "$@" --count-cuts > "$work/screen" 2>&1
  rc=$?
  set -e
  cat "$work/screen"
  [ "$rc" = 0 ] || { tail -50 "$work/ref/unit/service.log" || true; fail "the uncut update ended with $rc"; }
  steps="$(sed -n 's/^durable_steps=//p' "$work/screen")"
  [ -n "$steps" ] && [ "$steps" -gt 0 ] || fail "no durable steps counted"
  echo "$steps" > "$work/steps"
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
  if [ "$rc" != 0 ] && ! nothing_left_to_do "$unit.screen"; then
    echo "the car did not finish the update (status $rc)"
    return
  fi
  if ! end_state "$unit" | cmp -s "$end" -; then
    if declare -F other_end_accepted > /dev/null && other_end_accepted "$unit" "$rc"; then return; fi
    if [ "$rc" != 0 ]; then echo -n "the run after the cut failed; "; fi
    if grep -q '^screen: installation completed' "$unit.screen"; then
      echo -n "success reported for packages that are not installed; "
    fi
    echo "another end: $(end_state "$unit" | diff "$end" - | grep '^[<>]' | tr '\n' ' ')"
    return
  fi
  left="$(leftovers "$unit" | tr '\n' ' ')"
  [ -z "$left" ] || echo "left behind: $left"
}

# The cuts of one worker: steps N = SCALE * M for M = FIRST, FIRST + STEP,
# ... on a unit of its own; the report of each cut that went wrong goes to
# REPORT, the number of cuts made to REPORT.count.
sweep_worker() {
  local work="$1" first="$2" step="$3" scale="$4" unit="$5" report="$6"
  local steps m n what tried=0
  steps="$(cat "$work/steps")"
  : > "$report"
  for ((m = first, n = m * scale; n <= steps; m += step, n = m * scale)); do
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
  local work="$1" shard="$2" shards="$3" stride="${4:-1}"
  local jobs="${SWEEP_JOBS:-3}" steps first w tried=0 failed="" which
  steps="$(cat "$work/steps")"
  first=$((shard == 0 ? shards : shard))
  for ((w = 0; w < jobs; ++w)); do
    rm -f "$work/report-$shard-$w.failed"
    sweep_worker "$work" $((first + w * shards)) $((shards * jobs)) "$stride" "$work/cut-$shard-$w" \
      "$work/report-$shard-$w" &
  done
  wait
  for ((w = 0; w < jobs; ++w)); do
    cat "$work/report-$shard-$w"
    tried=$((tried + $(cat "$work/report-$shard-$w.count")))
    [ ! -f "$work/report-$shard-$w.failed" ] || failed="$failed $(cat "$work/report-$shard-$w.failed" | tr '\n' ' ')"
    rm -f "$work/report-$shard-$w" "$work/report-$shard-$w.count" "$work/report-$shard-$w.failed"
  done
  which="N with N % $shards == $shard"
  [ "$stride" = 1 ] || which="N = $stride * M with M % $shards == $shard"
  echo "cut at $tried of the $steps durable steps (every step $which)"
  [ -z "$failed" ] || fail "cuts went wrong at steps$(echo "$failed" | tr ' ' '\n' | sort -n | tr '\n' ' ')"
}
