#!/usr/bin/env bash
# Runs the benchmarks against their anchors and ends with one summary table (name, program,
# anchor, ratio, goal, met). Build first: ./scripts/build.sh
#
#   bench/run.sh [--json FILE] [--cpus LIST] [NAME...]
#
#   --json FILE   also writes the table as JSON, to compare figures between runs
#   --cpus LIST   runs every benchmark, anchors included, on these CPUs (taskset -c LIST),
#                 for example two idle ones of a shared machine: --cpus 12,13
#   NAME          only these: checksum scan_recordings adb_pull import e2_import http_client
#                 drive_upload e2_wifi_receive e2_wifi_hostile e2_wifi_history window_refresh sync
set -euo pipefail
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build}/bench

json=""
cpus=""
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --json) json=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done

wanted() {
  [ ${#names[@]} -eq 0 ] && return 0
  local n
  for n in "${names[@]}"; do [ "$n" = "$1" ] && return 0; done
  return 1
}

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

# Prints the benchmark's own lines as they come and keeps its summary rows for the end.
run() {
  local name=$1 title=$2
  shift 2
  wanted "$name" || return 0
  echo "== $title"
  "${pin[@]}" "$B/bench_$name" "$@" | while IFS= read -r line; do
    case "$line" in
      @summary*) printf '%s\n' "${line#@summary	}" >>"$rows" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
}

started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

run checksum "checksum vs openssl dgst (2 GiB from disk) and vs openssl speed (2 GiB cached)" 2048
run scan_recordings "scan_recordings vs cat */metadata.json (1,000 and 10,000 recordings)" 1000 10000
run adb_pull "adb pull/push over the device simulator vs cp (1 GiB)" 1024
run import "import_clip vs adb pull + adb shell sha256sum + openssl dgst + sync over the device simulator (1 GiB; memory with 4 GiB)" 1024 4096
run e2_import "E2 import_recording vs adb pull + device sha256sum + openssl dgst + sync over the simulated E2 (1 GiB)" 1024
run http_client "HTTP client vs curl: 64 PUTs of 8 MiB over one connection (loopback)" 512
run drive_upload "Drive upload of a 1 GiB recording vs curl PUTting the same chunks (stand-in Drive over TLS)" 1024
run e2_wifi_receive "E2 Wi-Fi receiver, one FILE request vs bare socket copy + fsync + openssl dgst (1 GiB over loopback)" 1024
run e2_wifi_hostile "E2 Wi-Fi receiver, the same FILE request with 500 strangers on its port vs without them (1 GiB over loopback)" 1024
run e2_wifi_history "E2 Wi-Fi history of 100,000 recordings: streamed load vs a JSON tree parse" 100000
run window_refresh "refresh_recordings of the window vs scan_recordings (1,000 and 10,000 recordings, offscreen)" 1000 10000
run sync "sync_recordings of 50 new recordings vs adb pull + device sha256sum + openssl dgst + sync, and vs the same with coreutils sha256sum on the PC and no sync (20 MiB each, device simulator)" 50 20
run sync "sync_recordings of 500 new recordings vs adb pull + device sha256sum + openssl dgst + sync (1 MiB each, one round)" 500 1 1 fair

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
echo
echo "== summary (load average before: $load_before, after: $load_after${cpus:+; CPUs $cpus})"
{
  printf 'name\tprogram\tanchor\tratio\tgoal\tmet\n'
  cat "$rows"
} | column -t -s $'\t'

if [ -n "$json" ]; then
  jq -R -s --arg started "$started" --arg cpus "$cpus" --arg before "$load_before" --arg after "$load_after" '
    {started: $started, cpus: $cpus, load_before: $before, load_after: $after,
     results: [split("\n")[] | select(length > 0) | split("\t")
               | {name: .[0], program: .[1], anchor: .[2], ratio: (.[3] | tonumber), goal: .[4], met: .[5]}]}
  ' "$rows" >"$json"
  echo "written: $json"
fi
