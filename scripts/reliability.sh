#!/usr/bin/env bash
# The long reliability run: every operation of the crash-consistency harness killed at KILLS
# seeded random points (default 100 each), and the sync's retirement-command kills as many
# times, all from one SEED (default: today's date) so that a run can be replayed. The
# operations run side by side, JOBS at a time (default: the number of cores); each one's
# report is in $BUILD_DIR/reliability/<operation>.log. Builds first.
#
#   ./scripts/reliability.sh        KILLS=300 SEED=7 ./scripts/reliability.sh
#   OPERATIONS='upload e2_deletion' ./scripts/reliability.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${NO_BUILD:-}" ] || ./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
KILLS=${KILLS:-100}
SEED=${SEED:-$(date +%Y%m%d)}
JOBS=${JOBS:-$(nproc)}
harness="$BUILD_DIR/tests/reliability/test_crash_consistency"
all=$("$harness" --gtest_list_tests | sed -n 's/^  [A-Za-z]*\/\([a-z0-9_]*\) .*/\1/p')
OPERATIONS=${OPERATIONS:-$all sync_retirements}
logs="$BUILD_DIR/reliability"
mkdir -p "$logs"
echo "$KILLS kill points per operation, seed $SEED:" $OPERATIONS

run() {
  if [ "$1" = sync_retirements ]; then
    KESTROVA_SYNC_KILLS=$KILLS KESTROVA_SYNC_KILL_SEED=$SEED \
      "$BUILD_DIR/tests/sync/test_device_sync" --gtest_filter='SyncCrash.*'
  else
    KESTROVA_CRASH_TRIALS=$KILLS KESTROVA_CRASH_SEED=$SEED "$harness" --gtest_filter="*/$1"
  fi >"$logs/$1.log" 2>&1
}

failed=0
pids=()
for operation in $OPERATIONS; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  run "$operation" &
  pids+=("$!:$operation")
done
for entry in "${pids[@]}"; do
  if ! wait "${entry%%:*}"; then
    failed=1
    echo "FAILED: ${entry#*:} (see $logs/${entry#*:}.log)"
  fi
done
for operation in $OPERATIONS; do
  grep -h -E '^(crash consistency|sync crash test)' "$logs/$operation.log" || true
done
exit $failed
