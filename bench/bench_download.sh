#!/usr/bin/env bash
# Downloads FILES files of SIZE_MB MiB from a loopback nginx (its own config, a free port, the
# files on tmpfs) with 8 downloads at a time: the engine (bench_download) beside wget2, curl
# --parallel and aria2c, RUNS rounds each, and prints the medians: wall time, MB/s, client CPU
# seconds per GB and peak RSS, and the engine's MB/s and CPU per GB over wget2's, the median of
# the rounds' ratios (each round runs both, so a ratio holds while the machine's speed drifts).
# CLIENTS picks the clients (the engine and wget2 at least). Installs what it compares against;
# run it as root.
#
#   cmake --preset release && cmake --build --preset release --target bench_download
#   bash bench/bench_download.sh [path/to/bench_download]
#   CLIENTS="engine wget2" RUNS=9 bash bench/bench_download.sh
set -euo pipefail

ENGINE=${1:-build/release/bench/bench_download}
RUNS=${RUNS:-5}
FILES=${FILES:-16}
SIZE_MB=${SIZE_MB:-64}
PARALLEL=8
CLIENTS=${CLIENTS:-engine wget2 curl aria2c}
POST_PAUSE_MS=${POST_PAUSE_MS:-50}

[ -x "$ENGINE" ] || { echo "no engine program at $ENGINE" >&2; exit 2; }

need=()
for tool in nginx:nginx wget2:wget2 aria2c:aria2 curl:curl /usr/bin/time:time python3:python3; do
  command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
done
if ((${#need[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d /dev/shm/varnock-bench.XXXXXX)   # /dev/shm is tmpfs
chmod 755 "$work"   # nginx's workers run as another user
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx"
for i in $(seq 1 "$FILES"); do
  head -c "$((SIZE_MB * 1048576))" /dev/urandom >"$work/www/f$i.bin"
done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
ready=""
for _ in $(seq 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/f1.bin" -r 0-0 && ready=1 && break
  sleep 0.1
done
[ -n "$ready" ] || { echo "nginx does not serve the files" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

urls=()
for i in $(seq 1 "$FILES"); do urls+=("http://127.0.0.1:$port/f$i.bin"); done
printf '%s\n' "${urls[@]}" >"$work/urls.txt"

# The command line of one client writing into folder $1.
command_of() {
  local out=$1
  case $2 in
    engine) cmd=("$ENGINE" --threads "$PARALLEL" --post-pause-ms "$POST_PAUSE_MS" "$out" "${urls[@]}") ;;
    wget2) cmd=(wget2 -q --max-threads="$PARALLEL" -P "$out" -i "$work/urls.txt") ;;
    curl) cmd=(curl -s --no-progress-meter --parallel --parallel-max "$PARALLEL" --output-dir "$out" --remote-name-all "${urls[@]}") ;;
    aria2c) cmd=(aria2c -q -j"$PARALLEL" -x1 --file-allocation=none --allow-overwrite=true -d "$out" -i "$work/urls.txt") ;;
  esac
}

results="$work/results.txt"
: >"$results"
for run in $(seq 1 "$RUNS"); do
  for name in $CLIENTS; do
    out="$work/out-$name"
    rm -rf "$out" && mkdir -p "$out"
    command_of "$out" "$name"
    if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "${cmd[@]}" >/dev/null; then
      echo "$name failed in run $run: $(cat "$work/time.txt")" >&2
      exit 1
    fi
    got=$(find "$out" -type f -size "${SIZE_MB}M" | wc -l)
    if [ "$got" -ne "$FILES" ]; then echo "$name: $got of $FILES files whole in run $run" >&2; exit 1; fi
    # Spot-check content: the last file must match the served one byte for byte.
    cmp -s "$work/www/f$FILES.bin" "$(find "$out" -type f -name "*$FILES.*" | head -1)" || { echo "$name: bytes differ" >&2; exit 1; }
    echo "$name $(cat "$work/time.txt")" >>"$results"
    rm -rf "$out"
  done
done

python3 - "$results" "$FILES" "$SIZE_MB" "$CLIENTS" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
files, size_mb, clients = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].split()
total = files * size_mb * 1048576
runs = {name: [r for r in rows if r[0] == name] for name in clients}
print(f"{files} x {size_mb} MiB, 8 at a time, median (min) of {len(runs[clients[0]])} runs")
print(f"{'client':8} {'wall s':>12} {'MB/s':>12} {'CPU s/GB':>14} {'peak RSS MB':>12}")
def cpu(r):
    return (float(r[2]) + float(r[3])) / (total / 1e9)
for name in clients:
    walls = [float(r[1]) for r in runs[name]]
    cpus = [cpu(r) for r in runs[name]]
    rss = statistics.median(int(r[4]) / 1024 for r in runs[name])
    wall = statistics.median(walls)
    print(f"{name:8} {wall:6.2f} ({min(walls):4.2f}) {total / 1e6 / wall:6.0f} "
          f"({total / 1e6 / min(walls):4.0f}) {statistics.median(cpus):7.3f} ({min(cpus):5.3f}) "
          f"{rss:12.1f}")
if "engine" in runs and "wget2" in runs:
    pairs = list(zip(runs["engine"], runs["wget2"]))
    speed = sorted(float(w[1]) / float(e[1]) for e, w in pairs)
    cpus = sorted(cpu(e) / cpu(w) for e, w in pairs)
    print(f"engine / wget2, per round: MB/s median {statistics.median(speed):.2f} "
          f"(min {speed[0]:.2f}, max {speed[-1]:.2f}); CPU per GB median "
          f"{statistics.median(cpus):.2f} (min {cpus[0]:.2f}, max {cpus[-1]:.2f})")
PY
