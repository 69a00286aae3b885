#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. Run without arguments, it ends with a short
# run of every fuzz target (scripts/fuzz.sh); with ctest arguments (a slice) it runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
export KESTROVA_SETUP_DONE=1
./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
# Most tests wait on devices, children and sockets: twice as many at once as there are cores.
(cd "$BUILD_DIR" && ctest --output-on-failure -j"${TEST_JOBS:-$((2 * $(nproc)))}" "$@")
if [ $# -eq 0 ]; then
  ./scripts/fuzz.sh --seconds "${FUZZ_SECONDS:-20}"
fi
