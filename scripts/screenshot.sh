#!/usr/bin/env bash
# Takes the README's pictures of the window under Xvfb against the in-process demo site:
# docs/window.png (a finished run at the layout's size), docs/progress.png (a run going on),
# docs/maximised.png (a run going on, the window filling a 1600x1000 screen),
# docs/updateall.png (the users tab's 全部更新 on its second uploader), docs/qualities.png
# (a page just listed, its quality column filling in) and
# docs/settings.png (the settings dialog at a first start).
# Usage: scripts/screenshot.sh [build-dir] [uid]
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
xvfb-run -a -s '-screen 0 1024x768x24' "$tool" docs/progress.png "$uid" running
xvfb-run -a -s '-screen 0 1600x1000x24' "$tool" docs/maximised.png 20347 running 1600x1000
xvfb-run -a -s '-screen 0 1024x768x24' "$tool" docs/updateall.png "$uid" updateall
xvfb-run -a -s '-screen 0 1024x768x24' "$tool" docs/qualities.png "$uid" filling
echo "screenshot.sh: wrote docs/window.png, docs/progress.png, docs/maximised.png, docs/updateall.png and docs/qualities.png"
xvfb-run -a -s '-screen 0 1024x768x24' "$build_dir/app/varnock-settingsshot" docs/settings.png
echo "screenshot.sh: wrote docs/settings.png"
