#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. Run without arguments, it ends with a short
# run of every fuzz target (scripts/fuzz.sh); with ctest arguments (a slice) it runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase's time is printed at the end.
source scripts/phases.sh

phase setup ./scripts/setup.sh
export KESTROVA_SETUP_DONE=1
phase build ./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
fuzz_build=
if [ $# -eq 0 ]; then
  # The fuzz targets build at idle priority while the tests run: most tests wait on devices,
  # children and sockets, and the build takes only what they leave of the processors.
  fuzz_log="$BUILD_DIR/fuzz-build.log"
  setsid chrt --idle 0 nice -n 19 ./scripts/fuzz.sh --build-only >"$fuzz_log" 2>&1 &
  fuzz_build=$!
  trap 'kill -- "-$fuzz_build" 2>/dev/null || true; report' EXIT
fi
# Twice as many tests at once as there are cores, for the same reason.
phase tests bash -c 'cd "$1" && shift && exec ctest --output-on-failure "$@"' ctest "$BUILD_DIR" \
  -j"${TEST_JOBS:-$((2 * $(nproc)))}" "$@"
if [ -n "$fuzz_build" ]; then
  if ! wait "$fuzz_build"; then
    cat "$fuzz_log" >&2
    exit 1
  fi
  phases+=("$(grep -o 'fuzz targets built in [0-9]* s' "$fuzz_log") (beside the tests)")
  phase fuzz ./scripts/fuzz.sh --seconds "${FUZZ_SECONDS:-20}"
fi
