#!/usr/bin/env bash
# Installs what is missing, configures and builds a development build (the tests and the demo
# point the program at the stand-in service). Without arguments it builds everything (program,
# tests, benchmarks); arguments name the targets to build instead (the demos build
# kestrova_demo only).
#
# A clean build is a unity build with line tables only (-g1): it compiles in about half the
# time, and backtraces and sanitizer reports still name files and lines. UNITY=OFF builds
# file by file (faster to rebuild after a small change); DEBUG_INFO sets the -g level.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
UNITY=${UNITY:-ON}
DEBUG_INFO=${DEBUG_INFO:--g1}
cache="$BUILD_DIR/CMakeCache.txt"
if [ ! -f "$BUILD_DIR/build.ninja" ] || ! grep -q '^KESTROVA_DEVELOPMENT_BUILD:BOOL=ON$' "$cache" ||
   ! grep -q "^CMAKE_UNITY_BUILD:BOOL=$UNITY\$" "$cache" ||
   ! grep -q -x -F -- "CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=-O2 $DEBUG_INFO -DNDEBUG" "$cache"; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_DEVELOPMENT_BUILD=ON \
    -DKESTROVA_BUILD_TESTS=ON -DCMAKE_UNITY_BUILD="$UNITY" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $DEBUG_INFO -DNDEBUG"
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$BUILD_DIR" -j"$JOBS" "${targets[@]}"
