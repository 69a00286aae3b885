#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. Run without arguments, it ends with a short
# run of every fuzz target (scripts/fuzz.sh); with ctest arguments (a slice) it runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase's time is printed at the end.
phases=()
phase() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  phases+=("$name $((SECONDS - start)) s")
}
report() { [ ${#phases[@]} -eq 0 ] || echo "time: $(IFS=,; echo "${phases[*]}" | sed 's/,/, /g')"; }
trap report EXIT

phase setup ./scripts/setup.sh
export KESTROVA_SETUP_DONE=1
phase build ./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
# Most tests wait on devices, children and sockets: twice as many at once as there are cores.
phase tests bash -c 'cd "$1" && shift && exec ctest --output-on-failure "$@"' ctest "$BUILD_DIR" \
  -j"${TEST_JOBS:-$((2 * $(nproc)))}" "$@"
if [ $# -eq 0 ]; then
  phase fuzz ./scripts/fuzz.sh --seconds "${FUZZ_SECONDS:-20}"
fi
