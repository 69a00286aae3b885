#!/usr/bin/env bash
# Builds the Linux package: a release tree (the `release` preset: no development overrides, no
# tests) in PACKAGE_BUILD_DIR (build-release), only the program and the files it installs, then
# the .deb with CPack. Further arguments go to the configure step (for example
# -DKESTROVA_SERVICE_DOMAIN=...). Prints the path of the .deb.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
PACKAGE_BUILD_DIR=${PACKAGE_BUILD_DIR:-build-release}
JOBS=${JOBS:-$(nproc)}
# The tree is configured afresh, so settings of an earlier version never linger in its cache;
# the expected adb version is read again from the adb that the package carries. A unity build
# compiles the program in a little over half the time (-DCMAKE_UNITY_BUILD=OFF to compile unit by
# unit); the package tests run the program it makes.
cmake --fresh --preset release -B "$PACKAGE_BUILD_DIR" -UKESTROVA_EXPECTED_ADB_VERSION -DKESTROVA_BUILD_TESTS=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_UNITY_BUILD=ON "$@" >&2
cmake --build "$PACKAGE_BUILD_DIR" -j"$JOBS" --target kestrova_installed_files >&2
rm -f "$PACKAGE_BUILD_DIR"/kestrova-importer_*.deb
(cd "$PACKAGE_BUILD_DIR" && cpack -G DEB >&2)
ls "$PACKAGE_BUILD_DIR"/kestrova-importer_*.deb
