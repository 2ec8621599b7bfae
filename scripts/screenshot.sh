#!/usr/bin/env bash
# Takes a screenshot of the window under Xvfb after parsing a demo uploader (in-process demo
# site) and writes it to docs/window.png, and one of the settings dialog at a first start
# (docs/settings.png). Usage: scripts/screenshot.sh [build-dir] [uid]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build/dev}"
uid="${2:-20045}"
tool="$build_dir/app/varnock-windowshot"
if [[ ! -x "$tool" ]]; then
    echo "screenshot.sh: $tool is not built; build the preset first" >&2
    exit 1
fi
mkdir -p docs
xvfb-run -a -s '-screen 0 1024x768x24' "$tool" docs/window.png "$uid"
echo "screenshot.sh: wrote docs/window.png"
xvfb-run -a -s '-screen 0 1024x768x24' "$build_dir/app/varnock-settingsshot" docs/settings.png
echo "screenshot.sh: wrote docs/settings.png"
