#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build tree of their own (every library with
# libFuzzer's coverage, AddressSanitizer and UBSan) and runs each of them for a while.
#
#   scripts/fuzz.sh                      every target for 20 s (the test script's short run)
#   scripts/fuzz.sh --long               every target for an hour
#   scripts/fuzz.sh --seconds N [T...]   targets T (default: all) for N seconds each
#   scripts/fuzz.sh --build-only [T...]  builds them and runs none
#
# FUZZ_JOBS targets run at once (default: the number of cores); JOBS build jobs (default 8);
# FUZZ_BUILD_DIR the tree (default build-fuzz). The corpus each target grows is kept in
# the tree beside its seeds (fuzz/corpus/<target>/, never written). A crash, leak, time-out
# or broken property stops that target, leaves its input in <tree>/fuzz/artifacts/<target>/
# and makes the script exit 1. Each target's output is in <tree>/fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=20
BUILD_ONLY=
TARGETS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --long) SECONDS_EACH=3600 ;;
    --seconds) SECONDS_EACH=$2; shift ;;
    --build-only) BUILD_ONLY=1 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) TARGETS+=("$1") ;;
  esac
  shift
done
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(fuzz_e2_wifi_request fuzz_recording_metadata fuzz_upload_journal fuzz_wifi_history
           fuzz_device_digests fuzz_device_listings fuzz_shell_quote fuzz_adb_host_reply)
fi

./scripts/setup.sh
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_FUZZ=ON \
    -DKESTROVA_DEVELOPMENT_BUILD=ON -DKESTROVA_BUILD_TESTS=ON -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
fi
build_start=$SECONDS
cmake --build "$BUILD" -j"${JOBS:-8}" --target "${TARGETS[@]}"
echo "fuzz targets built in $((SECONDS - build_start)) s"
[ -z "${BUILD_ONLY:-}" ] || exit 0

run_one() {
  local target=$1 out="$BUILD/fuzz"
  mkdir -p "$out/corpus/$target" "$out/artifacts/$target" "$out/logs"
  local dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  local status=0
  # Leaks are checked at exit only; a leak found during the run still stops it.
  "$out/$target" -max_total_time="$SECONDS_EACH" -max_len=4096 -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$target/" "${dict[@]}" \
    "$out/corpus/$target" "fuzz/corpus/$target" >"$out/logs/$target.log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$target.log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "$target: ${runs:-?} executions in ${SECONDS_EACH} s, no failure"
  else
    echo "$target: FAILED (exit $status) after ${runs:-?} executions; see $out/logs/$target.log and $out/artifacts/$target/"
  fi
  return "$status"
}

PARALLEL=${FUZZ_JOBS:-$(nproc)}
failed=0
pids=()
for target in "${TARGETS[@]}"; do
  run_one "$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$PARALLEL" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a failure" >&2
  exit 1
fi
echo "fuzzing: ${#TARGETS[@]} targets, no failure"
