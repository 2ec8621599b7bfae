#!/usr/bin/env bash
# The daily user service and timer as `cmake --install` places them: the service starts the
# installed program with every known uploader, and systemd reads both files without complaint.
# Usage: installed_units.sh BUILD_DIR; 77 (skipped) where systemd-analyze is missing.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
units="$work/prefix/lib/systemd/user"
for unit in varnock-sync.service varnock-sync.timer; do
    [ -f "$units/$unit" ] || { echo "not installed: $units/$unit" >&2; exit 1; }
done

exec_start=$(sed -n 's/^ExecStart=//p' "$units/varnock-sync.service")
program=${exec_start%% *}
if [ "$program" != "$work/prefix/bin/varnock" ] || [ ! -x "$program" ]; then
    echo "ExecStart does not name the installed program: $exec_start" >&2
    exit 1
fi
for option in --all-known --new-only --quiet; do
    case " $exec_start " in
        *" $option "*) ;;
        *) echo "ExecStart lacks $option: $exec_start" >&2; exit 1 ;;
    esac
done
grep -qx 'Persistent=true' "$units/varnock-sync.timer" || { echo "the timer is not persistent" >&2; exit 1; }

command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing: not verified" >&2; exit 77; }
# A user manager's runtime folder of its own, so that no session is needed.
mkdir -m 700 "$work/runtime"
out=$(cd "$units" && XDG_RUNTIME_DIR="$work/runtime" \
    systemd-analyze verify --user ./varnock-sync.service ./varnock-sync.timer 2>&1) || {
    echo "$out" >&2
    exit 1
}
# verify also names what it only warns about; a clean pair says nothing.
if [ -n "$out" ]; then
    echo "$out" >&2
    exit 1
fi
