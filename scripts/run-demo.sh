#!/usr/bin/env bash
# Opens the window against the demo site: starts the site from an existing build, passes its
# API host, web origin and CA file to the program, and stops the site when the window closes.
# Usage: scripts/run-demo.sh [build-dir] [program options...]   Demo UIDs: 20045, 20060, 20347.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build/dev}"
shift || true
site="$build_dir/demosite/varnock-demo-site"
program="$build_dir/app/varnock"
for binary in "$site" "$program"; do
    if [[ ! -x "$binary" ]]; then
        echo "run-demo.sh: $binary is not built; build the preset first" >&2
        exit 1
    fi
done
# The site ends when its standard input closes, that is when this script ends.
coproc SITE { exec "$site" --exit-on-stdin-eof; }
api_host="" web_origin="" ca_file=""
while read -r key value <&"${SITE[0]}"; do
    case "$key" in
        api-host) api_host="$value" ;;
        web-origin) web_origin="$value" ;;
        ca-file) ca_file="$value" ;;
        ready) break ;;
    esac
done
if [[ -z "$api_host" ]]; then
    echo "run-demo.sh: the demo site did not start" >&2
    exit 1
fi
echo "run-demo.sh: demo site at $api_host; type the UID 20045 and click 解析用户"
"$program" --api-host "$api_host" --web-origin "$web_origin" --ca-file "$ca_file" "$@"
