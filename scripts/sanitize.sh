#!/usr/bin/env bash
# Builds the whole suite under a sanitizer and runs it: the asan preset (AddressSanitizer with
# UBSan, leaks checked) or the tsan preset (ThreadSanitizer), each in build-<preset>/.
#
#   scripts/sanitize.sh asan|tsan [ctest arguments...]
#
# JOBS sets the build and test jobs (default: the number of cores). The options each
# sanitizer runs with (and tests/tsan.supp) are in the test presets of CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET=${1:-}
case "$PRESET" in
  asan|tsan) shift ;;
  *) echo "usage: scripts/sanitize.sh asan|tsan [ctest arguments...]" >&2; exit 2 ;;
esac
./scripts/setup.sh
JOBS=${JOBS:-$(nproc)}
[ -f "build-$PRESET/build.ninja" ] || cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -j"$JOBS"
ctest --preset "$PRESET" -j"$JOBS" "$@"
