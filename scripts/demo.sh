#!/usr/bin/env bash
# Sets up and builds the program, then runs its main job on the built-in default.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
echo "The command-line import is not built yet; this command only builds the program (build/app/kestrova-importer)."
