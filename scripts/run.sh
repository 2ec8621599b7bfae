#!/usr/bin/env bash
# Runs Varnock from a build. Its data folder, and the settings file in it, is one of its own
# outside the build, so that a rebuild or a fresh build folder keeps the downloads:
# $VARNOCK_DATA_DIR, default ${XDG_DATA_HOME:-~/.local/share}/varnock-run (--data-dir overrides).
# When no site is configured (no --api-host on the command line and none in that settings file)
# it starts the bundled demo site first, points Varnock at it, and stops it when Varnock ends.
# Without a display the window opens on a virtual one (xvfb-run), so the command still works on
# a bare machine.
# Usage: scripts/run.sh [varnock options...]   (VARNOCK_BUILD_DIR picks the build, default build/dev)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VARNOCK_BUILD_DIR:-build/dev}"
program="$build_dir/app/varnock"
site="$build_dir/demosite/varnock-demo-site"
[[ -x "$program" ]] || { echo "run.sh: $program is not built" >&2; exit 1; }

configured=false
data_dir="${VARNOCK_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/varnock-run}"
data_given=false
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
        --api-host | --api-host=*) configured=true ;;
        --data-dir) data_dir="${args[i + 1]:-$data_dir}" data_given=true ;;
        --data-dir=*) data_dir="${args[i]#--data-dir=}" data_given=true ;;
    esac
done
if ! $data_given; then
    mkdir -p "$data_dir"
    set -- --data-dir "$data_dir" "$@"
fi
echo "run.sh: data folder $data_dir" >&2
if [[ -f "$data_dir/varnock.conf" ]] && grep -Eq '^[[:space:]]*api-host[[:space:]]*=' "$data_dir/varnock.conf"; then
    configured=true
fi

launch=("$program")
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "run.sh: no display; opening the window on a virtual one (xvfb-run)" >&2
    launch=(xvfb-run -a "$program")
fi

if $configured; then
    exec "${launch[@]}" "$@"
fi

[[ -x "$site" ]] || { echo "run.sh: $site is not built" >&2; exit 1; }
state_dir=$(mktemp -d)
# The site ends when its stdin closes, so it cannot outlive this script.
coproc SITE { exec "$site" --exit-on-stdin-eof --state-dir "$state_dir"; }
site_pid=$SITE_PID
api_host="" web_origin="" ca_file="" uploaders=""
while read -r key value <&"${SITE[0]}"; do
    case "$key" in
        api-host) api_host="$value" ;;
        web-origin) web_origin="$value" ;;
        ca-file) ca_file="$value" ;;
        uploaders) uploaders="$value" ;;
        ready) break ;;
    esac
done
if [[ -z "$api_host" ]]; then
    echo "run.sh: the demo site did not start" >&2
    exit 1
fi
echo "Demo site at $api_host (uploaders: $uploaders). Type one of these UIDs, for example 20045, and press 解析用户."

status=0
"${launch[@]}" --api-host "$api_host" --web-origin "$web_origin" --ca-file "$ca_file" "$@" || status=$?
exec {SITE[1]}>&-
wait "$site_pid" 2>/dev/null || true
rm -rf "$state_dir"
exit "$status"
