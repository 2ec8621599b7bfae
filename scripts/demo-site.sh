#!/usr/bin/env bash
# Starts the demo site from an existing build (it builds nothing) and runs it until this script
# is stopped or its stdin closes. Usage: scripts/demo-site.sh [build-dir] [site options...]
# The site prints "api-host", "web-origin", "ca-file", "uploaders" and then "ready".
set -euo pipefail
build_dir="${1:-build/dev}"
shift || true
binary="$build_dir/demosite/varnock-demo-site"
if [[ ! -x "$binary" ]]; then
    echo "demo-site.sh: $binary is not built; build the preset first" >&2
    exit 1
fi
exec "$binary" "$@"
