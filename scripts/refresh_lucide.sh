#!/usr/bin/env bash
# Copies the icons the window uses, with the licence, from a pinned version of the npm
# package lucide-static into kestrova_import/assets/lucide. The copies are committed, so the
# build needs no network; run this only to change the version or the set of icons.
set -euo pipefail
cd "$(dirname "$0")/.."
VERSION=1.94.0
ICONS=(refresh-cw arrow-up arrow-down trash chevron-down log-out circle-check loader-circle circle-x play pause)
TARGET=kestrova_import/assets/lucide
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
(cd "$WORK" && npm pack "lucide-static@$VERSION" --silent >/dev/null && tar xzf "lucide-static-$VERSION.tgz")
mkdir -p "$TARGET"
rm -f "$TARGET"/*.svg
for name in "${ICONS[@]}"; do
  cp "$WORK/package/icons/$name.svg" "$TARGET/$name.svg"
done
cp "$WORK/package/LICENSE" "$TARGET/LICENSE"
echo "lucide-static $VERSION: ${#ICONS[@]} icons in $TARGET"
