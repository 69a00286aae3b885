#!/usr/bin/env bash
# Runs every benchmark against its anchor. Build first: ./scripts/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}/bench
echo "== checksum vs openssl dgst (2 GiB)"
"$B/bench_checksum" 2048
echo "== scan_recordings vs cat */metadata.json (1,000 recordings)"
"$B/bench_scan_recordings" 1000
echo "== adb pull/push over the device simulator vs cp (1 GiB)"
"$B/bench_adb_pull" 1024
echo "== import_clip vs bare adb pull + sha256sum over the device simulator (1 GiB)"
"$B/bench_import" 1024
echo "== E2 import_recording vs bare adb pull + device sha256sum + openssl dgst over the simulated E2 (1 GiB)"
"$B/bench_e2_import" 1024
echo "== HTTP client 8 MiB PUTs vs curl -T (512 MiB over loopback)"
"$B/bench_http_client" 512
echo "== Drive upload of a 1 GiB recording vs curl PUTting the same 8 MiB chunks (stand-in Drive over TLS)"
"$B/bench_drive_upload" 1024
echo "== E2 Wi-Fi receiver, one FILE request vs bare socket copy + fsync + openssl dgst (1 GiB over loopback)"
"$B/bench_e2_wifi_receive" 1024
echo "== E2 Wi-Fi history of 100,000 recordings: streamed load vs a JSON tree parse"
"$B/bench_e2_wifi_history" 100000
echo "== refresh_recordings of the window vs scan_recordings (1,000 recordings, offscreen)"
"$B/bench_window_refresh" 1000
echo "== sync_recordings of 50 new recordings vs bare adb pull + sha256sum + openssl dgst (20 MiB each, device simulator)"
"$B/bench_sync" 50 20
