#!/usr/bin/env bash
# Copies the screenshots the window tests take (build/screenshots/, after ctest) into
# resources/screenshots/, the pictures the metainfo shows in software centres. Publish that
# folder at the metainfo's screenshot address for the version (OSTREL_SCREENSHOTS_URL:
# .../screenshots/<version>/) when releasing it. Run after a change to the window's looks.
set -euo pipefail
cd "$(dirname "$0")/.."
shots="${OSTREL_BUILD_DIR:-build}/screenshots"
mkdir -p resources/screenshots
# taken by                                   published as
cp "$shots/window_marked@1x.png"             resources/screenshots/window.png
cp "$shots/prefs-model.png"                  resources/screenshots/preferences.png
echo "resources/screenshots/ updated from $shots"
