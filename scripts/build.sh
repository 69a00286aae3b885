#!/usr/bin/env bash
# Installs what is missing, configures and builds everything (program, tests, benchmarks)
# as a development build: the tests and the demo point the program at the stand-in service.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
if [ ! -f "$BUILD_DIR/build.ninja" ] || ! grep -q '^KESTROVA_DEVELOPMENT_BUILD:BOOL=ON$' "$BUILD_DIR/CMakeCache.txt"; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_DEVELOPMENT_BUILD=ON \
    -DKESTROVA_BUILD_TESTS=ON
fi
cmake --build "$BUILD_DIR" -j"$JOBS"
