#!/usr/bin/env bash
# Builds a fuzz target with clang in a build tree of its own and runs it for a while.
#   fuzz/run.sh [seconds] [target]     (defaults: 60, fuzz_e2_wifi_request)
# The corpus grows in the build tree; the seeds in fuzz/corpus/ stay as they are. A crash
# leaves its input as crash-* in the current folder and ends the run with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
RUN_SECONDS=${1:-60}
TARGET=${2:-fuzz_e2_wifi_request}
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_FUZZ=ON
fi
cmake --build "$BUILD" -j"${JOBS:-8}" --target "$TARGET"
CORPUS="$BUILD/fuzz/corpus/$TARGET"
mkdir -p "$CORPUS"
DICT=()
[ -f "fuzz/$TARGET.dict" ] && DICT=(-dict="fuzz/$TARGET.dict")
exec "$BUILD/fuzz/$TARGET" -max_total_time="$RUN_SECONDS" -max_len=4096 -print_final_stats=1 "${DICT[@]}" \
  "$CORPUS" "fuzz/corpus/$TARGET"
