#!/usr/bin/env bash
# The health route against its floor, run by hand: bench/load_client (8 keep-alive connections,
# one thread each; wrk at -t2 -c8 runs out of processor before nginx does, so it measures
# itself) against GET /api/v1/health of the real application (request log line to its file and
# its console, as in use) and, in the same run and alternately, against nginx serving the same
# 15-byte body from a file on loopback. nginx is not a project dependency and scripts/setup does
# not install it: install it by hand, for this benchmark only (wrk too, if you want its figures
# beside the client's; they are skipped without it):
#
#   apt-get install nginx-light [wrk]      # by hand, for this benchmark only
#   bench/health_vs_nginx.sh [SECONDS] [BUILD_DIR]
#
# BUILD_DIR is a Release tree configured with -DQUORVANE_BUILD_BENCH=ON (default
# build-bench/); it is built when quorvane, load_client or health_bench is missing. Targets:
# health's requests per second at least half of nginx's, its p99 within 3x of nginx's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-8}
build_dir=${2:-$root/build-bench}
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
command -v "$nginx_bin" >/dev/null || { echo "needs nginx (apt-get install nginx-light)" >&2; exit 1; }
if [ ! -x "$build_dir/quorvane" ] || [ ! -x "$build_dir/bench/health_bench" ] || [ ! -x "$build_dir/bench/load_client" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON \
    -DQUORVANE_BUILD_TESTS=OFF >&2
  cmake --build "$build_dir" -j 3 --target quorvane health_bench load_client >&2
fi

scratch=$(mktemp -d)
app_pid=
nginx_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# The application, on an empty home; its console goes to a file, as a service's would.
mkdir -p "$scratch/home"
HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run \
  "$build_dir/quorvane" --no-browser >"$scratch/console.log" 2>&1 &
app_pid=$!
app_port=
for _ in $(seq 200); do
  app_port=$(sed -n 's/^API listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$scratch/console.log" | head -1)
  [ -n "$app_port" ] && break
  sleep 0.05
done
[ -n "$app_port" ] || { echo "the application did not start:" >&2; cat "$scratch/console.log" >&2; exit 1; }

# nginx: one worker per core, keep-alive, the same body from a file, no access log (the floor).
# Started as root, its workers run as www-data: the folders they read must be open to them.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$scratch/nginx/www"
chmod 0755 "$scratch" "$scratch/nginx" "$scratch/nginx/www"
printf '{"status":"ok"}' >"$scratch/nginx/www/health"
chmod 0644 "$scratch/nginx/www/health"
cat >"$scratch/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $scratch/nginx;
  proxy_temp_path $scratch/nginx;
  fastcgi_temp_path $scratch/nginx;
  uwsgi_temp_path $scratch/nginx;
  scgi_temp_path $scratch/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/v1/health { root $scratch/nginx/www; try_files /health =404; default_type application/json; }
  }
}
EOF
"$nginx_bin" -c "$scratch/nginx/nginx.conf" -p "$scratch/nginx" &
nginx_pid=$!
sleep 0.5

# Both must answer 200 with the body: wrk counts error answers as requests too.
check_health() {
  local port=$1 status body
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
  body=$(timeout 2 cat <&3 || true)
  exec 3<&- 3>&-
  status=$(printf '%s' "$body" | head -1)
  [[ $status == "HTTP/1.1 200"* && $body == *'{"status":"ok"}' ]] || { echo "127.0.0.1:$port answers: $status" >&2; exit 1; }
}
check_health "$app_port"
check_health "$nginx_port"

# The figures depend on what else the machine runs: say how loaded it was.
echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "== load_client, 8 keep-alive connections, quorvane then nginx (the floor), 3 rounds each"
"$build_dir/bench/load_client" --port "$app_port" --compare-port "$nginx_port" --seconds "$seconds" --rounds 3
# What the request log costs: the bytes the log files and the console gain over the wrk rounds'
# requests of the application.
log_bytes() { cat "$scratch"/data/quorvane/logs/* "$scratch/console.log" 2>/dev/null | wc -c; }
ls "$scratch"/data/quorvane/logs/quorvane.log* >/dev/null 2>&1 || echo "no log file in $scratch/data/quorvane/logs" >&2
bytes_before=$(log_bytes)
app_requests=0

# The processor time a server has used so far, in clock ticks: the application's process, or
# nginx's master and workers.
server_ticks() {
  local pids=$1
  [ "$1" = nginx ] && pids="$nginx_pid $({ pgrep -P "$nginx_pid" || true; } | tr '\n' ' ')"
  [ "$1" = quorvane ] && pids=$app_pid
  local total=0 pid fields
  for pid in $pids; do
    fields=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    set -- $fields
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)

if command -v wrk >/dev/null; then
  # wrk at 4 threads and 64 and 256 connections, three rounds each, the two servers alternating
  # (which goes first alternates too); each round's ratio of requests per second, then the median,
  # with the processor time each server spent per request served (user and system, its own
  # processes only: wrk's is not counted).
  for conns in 64 256; do
    echo "== wrk -t4 -c$conns -d${seconds}s --latency, 3 rounds alternating"
    ratios=()
    for round in 1 2 3; do
      order=("quorvane $app_port" "nginx $nginx_port")
      [ $((round % 2)) -eq 0 ] && order=("nginx $nginx_port" "quorvane $app_port")
      declare -A rps=()
      for target in "${order[@]}"; do
        set -- $target
        ticks_before=$(server_ticks "$1")
        wrk -t4 -c"$conns" -d"${seconds}s" --latency "http://127.0.0.1:$2/api/v1/health" >"$scratch/wrk-$1.txt"
        ticks_after=$(server_ticks "$1")
        rps[$1]=$(awk '$1 == "Requests/sec:" {print $2}' "$scratch/wrk-$1.txt")
        errors=$(grep -E 'Non-2xx|Socket errors' "$scratch/wrk-$1.txt" | tr '\n' ' ' || true)
        p50=$(awk '$1 == "50%" {print $2}' "$scratch/wrk-$1.txt")
        p99=$(awk '$1 == "99%" {print $2}' "$scratch/wrk-$1.txt")
        served=$(awk '$2 == "requests" && $3 == "in" {print $1}' "$scratch/wrk-$1.txt")
        [ "$1" = quorvane ] && app_requests=$((app_requests + served))
        cpu_us=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$ticks_per_second" -v n="$served" \
          'BEGIN { if (n > 0) printf "%.1f", t * 1000000 / hz / n; else print "-" }')
        printf 'round %d %-9s req/s %-10s p50 %-9s p99 %-9s cpu %s us/request %s\n' "$round" "$1" "${rps[$1]}" "$p50" \
          "$p99" "$cpu_us" "$errors"
      done
      ratio=$(awk -v a="${rps[quorvane]}" -v b="${rps[nginx]}" 'BEGIN { printf "%.2f", a / b }')
      ratios+=("$ratio")
      echo "round $round quorvane/nginx ${ratio}x   (load $(cut -d' ' -f1-3 /proc/loadavg))"
      unset rps
    done
    echo "-c$conns quorvane/nginx per round: ${ratios[*]}; median $(printf '%s\n' "${ratios[@]}" | sort -n | sed -n 2p)x (target: at least 0.9x)"
  done
  sleep 1  # the log's writer thread flushes
  echo "request log: $(($(log_bytes) - bytes_before)) bytes written to the log files and the console over $app_requests requests of wrk, $bytes_before before them (target: no line per request at the default level)"
fi

echo "== health_bench clients (8 keep-alive connections), same run"
"$build_dir/bench/health_bench" --port "$app_port" --compare-port "$nginx_port" --seconds "$seconds" 8

echo "lines 'finished processing request' in the log files and the console: $(cat "$scratch"/data/quorvane/logs/* "$scratch/console.log" 2>/dev/null | grep -c 'finished processing request' || true)"
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
