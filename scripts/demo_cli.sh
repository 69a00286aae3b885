#!/usr/bin/env bash
# Sets up and builds the program, then runs the command-line import of
# recording-app recordings over USB on its built-in default: a simulated device holding
# three finished recordings and one still being written, served by the project's device
# simulator in a private network namespace (so no real ADB server or device is touched).
# Run it again: the recordings are then reported as already imported.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Building the program and the device simulator (a few minutes the first time)..." >&2
./scripts/build.sh kestrova-importer adb-sim >/dev/null
BUILD_DIR=${BUILD_DIR:-build}
DEMO=${DEMO_DIR:-$PWD/$BUILD_DIR/demo}
PHONE="$DEMO/phone"
OUTPUT="$DEMO/Orvane"
SIM="$BUILD_DIR/tests/support/adb_sim/adb-sim"
APP="$BUILD_DIR/app/kestrova-importer"

if [ ! -d "$PHONE" ]; then
  "$SIM" --make-orvane-recordings "$PHONE" 3
  # A fourth recording that the app is still writing: it must be left alone.
  busy="$PHONE/Android/data/io.kestrova.orvane/files/recordings/rec-20260910T191032.079Z"
  mkdir -p "$busy"
  head -c 65536 /dev/urandom > "$busy/rgb.mp4.partial"
  echo '{"frame":0}' > "$busy/frames.jsonl"
fi

echo "Device storage: $PHONE"
echo "PC output folder: $OUTPUT"
echo
exec "$SIM" --private-network --device "orvane:DEMO0001:$PHONE" -- \
  "$APP" --cli --output "$OUTPUT" --adb /usr/bin/adb
