#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are left alone; apt-get update runs once,
# and only when something is missing. With CI set, every listed package is brought to the
# version a machine set up today would get (one apt-get update, then install or upgrade the
# whole list), so a security update that changes what the tests depend on fails CI first.
set -euo pipefail
# A script that already ran this for the same run (the test script, for the build, the
# package test and the fuzz run it starts) says so here.
if [ -n "${KESTROVA_SETUP_DONE:-}" ]; then
  exit 0
fi

PACKAGES=(
  cmake ninja-build g++ pkg-config git
  qt6-base-dev qt6-svg-dev qt6-multimedia-dev libgl-dev
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine
  g++-mingw-w64-x86-64-posix wine64 googletest
  clang libclang-rt-14-dev
  adb bubblewrap ffmpeg pulseaudio xvfb curl openssl ca-certificates
  toybox mksh busybox-static libfuse3-dev
  fonts-noto-cjk
  dpkg-dev file desktop-file-utils lintian appstream
  iproute2 util-linux procps psmisc
  tzdata
  jq bsdextrautils
  chromium
)

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

if [ -n "${CI:-}" ]; then
  "${SUDO[@]}" apt-get update </dev/null
  "${SUDO[@]}" apt-get install -y --no-install-recommends "${PACKAGES[@]}" </dev/null
  exit 0
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

"${SUDO[@]}" apt-get update </dev/null
"${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
