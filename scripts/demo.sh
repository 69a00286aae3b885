#!/usr/bin/env bash
# Sets up and builds the program, then shows its whole road against simulated parts: a
# recording-app device on the device simulator (USB), an E2 sending over Wi-Fi through the
# recorder's client, and the stand-in service with its Drive endpoint, all in a private
# network namespace. With a display the window opens for a person to try it; without one
# (or with DEMO_AUTO=1) the same window runs under Xvfb and takes each step itself, printing
# each step with the path of a screenshot taken after it, and checks at the end that every
# original is retired and Drive holds each recording byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Building the program, the device simulator and the stand-in service (a few minutes the first time)..." >&2
./scripts/build.sh kestrova_demo >/dev/null
BUILD_DIR=${BUILD_DIR:-build}
ROAD="$BUILD_DIR/tests/desktop/desktop_road"
SHOTS=${DEMO_DIR:-$PWD/$BUILD_DIR/demo}/screenshots

if [ -n "${DISPLAY:-}" ] && [ -z "${DEMO_AUTO:-}" ]; then
  exec "$ROAD"
fi
# The media backend's and the graphics stack's own chatter stays out of the steps.
exec xvfb-run -a -s "-screen 0 1280x800x24" /usr/bin/env QT_QPA_PLATFORM=xcb "$ROAD" --auto "$SHOTS" \
  2> >(grep -v -e 'HW' -e 'hw context' -e 'CUDA' -e 'cuda' -e 'vaapi' -e 'VDPAU' -e 'codecs' >&2)
