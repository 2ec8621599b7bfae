#!/usr/bin/env bash
# The installed program as a menu entry starts it: no options, a user with an empty home, on an
# X display. It must open the settings dialog by itself (no site is configured), keep its data
# under the user's data location and leave nothing beside itself; ended as a logout ends it, it
# saves its window state there.
# Usage: installed_start.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "$1" && pwd)
for tool in xvfb-run xwininfo xprop; do
    command -v "$tool" >/dev/null || { echo "installed_start: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
mkdir "$work/home"

cat >"$work/probe.sh" <<'PROBE'
set -u
"$PREFIX/bin/varnock" 2>"$WORK/stderr" &
pid=$!
found=""
for _ in $(seq 1 100); do
    if xwininfo -root -tree | grep -q '"设置": ("varnock" "varnock")'; then
        found=yes
        break
    fi
    sleep 0.2
done
main=$(xwininfo -root -tree | awk '/"Varnock": \("varnock" "varnock"\)/ {print $1}')
icon=""
if [ -n "$main" ] && xprop -id "$main" _NET_WM_ICON | grep -q 'Icon ('; then
    icon=yes
fi
# As a logout ends it: the window closes as by its close button and keeps its state.
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -KILL "$pid" 2>/dev/null && echo "still running 10 s after SIGTERM" >&2 && exit 1
wait "$pid" 2>/dev/null
[ -n "$found" ] || { echo "no settings dialog appeared" >&2; xwininfo -root -tree >&2; cat "$WORK/stderr" >&2; exit 1; }
[ -n "$icon" ] || { echo "the main window has no icon" >&2; exit 1; }
PROBE
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    HOME="$work/home" PREFIX="$work/prefix" WORK="$work" \
    timeout 60 xvfb-run -a bash "$work/probe.sh"

status=0
if [ ! -f "$work/home/.local/share/varnock/varnock.state" ]; then
    echo "no window state in ~/.local/share/varnock" >&2
    find "$work/home" >&2
    status=1
fi
beside=$(find "$work/prefix/bin" -mindepth 1 ! -name varnock)
if [ -n "$beside" ]; then
    echo "written beside the program: $beside" >&2
    status=1
fi
# Nothing is saved until the user saves.
if [ -e "$work/home/.config/varnock/varnock.conf" ]; then
    echo "a settings file appeared without a save" >&2
    status=1
fi
exit "$status"
