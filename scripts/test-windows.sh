#!/usr/bin/env bash
# Sets up, builds and runs the widget-free core for Windows: cross-compiled with MinGW-w64 (the
# windows preset, cmake/windows-mingw.cmake) in build-windows/, its tests run by CTest under
# Wine in a Wine prefix of that build tree (made by the first test, wine_prefix). Arguments go
# to ctest, for example `./scripts/test-windows.sh -LE slow` or `-R test_platform`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh

phase setup ./scripts/setup.sh
BUILD_DIR=${WINDOWS_BUILD_DIR:-build-windows}
JOBS=${JOBS:-$(nproc)}
configure() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake --preset windows -B "$BUILD_DIR"
  fi
  cmake --build "$BUILD_DIR" -j"$JOBS"
}
phase build configure
# CTest starts every test through Wine with the build tree's prefix and no debug channels
# (CMAKE_CROSSCOMPILING_EMULATOR), never the user's own ~/.wine.
phase tests bash -c 'cd "$1" && shift && exec ctest --output-on-failure "$@"' ctest "$BUILD_DIR" \
  -j"${TEST_JOBS:-$((2 * $(nproc)))}" "$@"
