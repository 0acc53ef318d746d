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
#   bench/health_vs_nginx.sh [SECONDS] [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR is a Release tree configured with -DQUORVANE_BUILD_BENCH=ON (default
# build-bench/); it is built when quorvane, load_client or health_bench is missing. SECONDS is
# each server's time in a round (default 8), ROUNDS the rounds of wrk at each connection count
# (default 5). perf, when installed, counts wrk's own processor time. Targets: health's requests
# per second at least 0.9x nginx's with wrk at 64 and 256 connections, its p99 within 3x of
# nginx's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-8}
build_dir=${2:-$root/build-bench}
rounds=${3:-5}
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

# Every thread of a server, with the nanoseconds it has spent on a core and waiting in a run
# queue for one so far (the scheduler's own counts): the application's process, or nginx's master
# and workers.
server_pids() {
  [ "$1" = quorvane ] && echo "$app_pid" && return
  echo "$nginx_pid" $({ pgrep -P "$nginx_pid" || true; } | tr '\n' ' ')
}
sched_times() {
  local pid task run wait rest
  for pid in $(server_pids "$1"); do
    for task in /proc/"$pid"/task/*; do
      read -r run wait rest 2>/dev/null <"$task/schedstat" && echo "${task##*/} $run $wait"
    done
  done
}
# The processor time all cores have spent outside idle so far, in clock ticks.
machine_busy_ticks() { awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat; }

# One slice: wrk for a second against one server. Prints wrk's own figures (requests, duration
# and latencies in microseconds, errors), the server's threads' time on a core and waiting for
# one over the slice, the slice's length, the whole machine's busy time and wrk's processor time.
slice() {
  local server=$1 port=$2 conns=$3 started ended busy_before
  sched_times "$server" >"$scratch/sched-before"
  busy_before=$(machine_busy_ticks)
  : >"$scratch/wrk-cpu.txt"
  started=$(date +%s%N)
  "${wrk_timed[@]}" wrk -t4 -c"$conns" -d1s -s "$scratch/report.lua" "http://127.0.0.1:$port/api/v1/health" |
    grep '^slice '
  ended=$(date +%s%N)
  echo "busy $((ended - started)) $(($(machine_busy_ticks) - busy_before))"
  echo "wrk $(awk -F, '$3 == "task-clock" { print $1 }' "$scratch/wrk-cpu.txt")"
  sched_times "$server" >"$scratch/sched-after"
  awk 'FNR == NR { run[$1] = $2; wait[$1] = $3; next } { print "thread", $1, $2 - run[$1], $3 - wait[$1] }' \
    "$scratch/sched-before" "$scratch/sched-after"
}

# A server's round from its slices: requests per second over the slices' time, the median
# slice's p50 and p99, errors, the processor time per request served (its own threads only), the
# cores its threads ran on and waited for, how many threads did the work and each one's share of
# the round on a core, the cores wrk used, and how busy the machine was.
round_figures() {
  awk -v hz="$ticks_per_second" -v cores="$(nproc)" '
    function median(list, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
      return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    function micros(us) { return us >= 1000 ? sprintf("%.2fms", us / 1000) : sprintf("%dus", us) }
    $1 == "slice" { requests += $2; duration += $3; n++; p50[n] = $4; p99[n] = $5; errors += $6 }
    $1 == "busy" { wall += $2; busy += $3 }
    $1 == "wrk" { wrk += $2 }
    $1 == "thread" { ran[$2] += $3; waited += $4; total_ran += $3 }
    END {
      for (t in ran) if (ran[t] > wall / 50) { threads++; share = ran[t] / wall
        if (threads == 1 || share < low) low = share; if (share > high) high = share }
      printf "%.0f %d %s %s %d %.1f %.2f %.2f %d %.0f-%.0f%% %.2f %.1f/%d\n", requests * 1e6 / duration, requests,
        micros(median(p50, n)), micros(median(p99, n)), errors, total_ran / 1000 / requests, total_ran / wall,
        waited / wall, threads, low * 100, high * 100, wrk * 1e6 / wall, busy / hz * 1e9 / wall, cores
    }' "$1"
}

if command -v wrk >/dev/null; then
  ticks_per_second=$(getconf CLK_TCK)
  # wrk's own processor time, when perf is there and may count it.
  wrk_timed=()
  if command -v perf >/dev/null && perf stat -x, -e task-clock -o /dev/null true >/dev/null 2>&1; then
    wrk_timed=(perf stat -x, -e task-clock -o "$scratch/wrk-cpu.txt")
  fi
  # wrk's figures in microseconds, one line a run.
  cat >"$scratch/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("slice %d %d %d %d %d\n", summary.requests, summary.duration, latency:percentile(50),
    latency:percentile(99), e.connect + e.read + e.write + e.status + e.timeout))
end
LUA
  # wrk at 4 threads and 64 and 256 connections. The machine is shared: what else runs changes
  # from one second to the next, and a server measured for whole seconds after the other can
  # meet a different machine. Each round therefore alternates the two servers second by second
  # (which goes first alternates from round to round), SECONDS slices each, so that both see
  # the same load; each round's ratio of requests per second, then the median of the rounds.
  for conns in 64 256; do
    echo "== wrk -t4 -c$conns, $rounds rounds of ${seconds} one-second slices each, the servers alternating slice by slice"
    echo "        req/s, p50/p99 (median slice), processor time per request, cores its threads ran on and waited for,"
    echo "        busy threads (each one's share of the round on a core), cores wrk used, cores busy on the machine"
    ratios=()
    for round in $(seq "$rounds"); do
      order=("quorvane $app_port" "nginx $nginx_port")
      [ $((round % 2)) -eq 0 ] && order=("nginx $nginx_port" "quorvane $app_port")
      : >"$scratch/round-quorvane"
      : >"$scratch/round-nginx"
      for _ in $(seq "$seconds"); do
        for target in "${order[@]}"; do
          set -- $target
          slice "$1" "$2" "$conns" >>"$scratch/round-$1"
        done
      done
      declare -A rps=()
      for server in quorvane nginx; do
        read -r rate served p50 p99 errors cpu_us ran waited threads shares wrk_cores busy \
          < <(round_figures "$scratch/round-$server")
        rps[$server]=$rate
        [ "$server" = quorvane ] && app_requests=$((app_requests + served))
        printf 'round %d %-9s req/s %-7s p50 %-7s p99 %-7s cpu %4s us/request  ran %s cores, waited %s; %s threads %s; wrk %s; machine %s%s\n' \
          "$round" "$server" "$rate" "$p50" "$p99" "$cpu_us" "$ran" "$waited" "$threads" "$shares" "$wrk_cores" "$busy" \
          "$([ "$errors" -gt 0 ] && echo "  $errors errors")"
      done
      ratio=$(awk -v a="${rps[quorvane]}" -v b="${rps[nginx]}" 'BEGIN { printf "%.2f", a / b }')
      ratios+=("$ratio")
      echo "round $round quorvane/nginx ${ratio}x   (load $(cut -d' ' -f1-3 /proc/loadavg))"
      unset rps
    done
    median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { printf "%.2f", NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }')
    echo "-c$conns quorvane/nginx per round: ${ratios[*]}; median ${median}x (target: at least 0.9x)"
  done
  sleep 1  # the log's writer thread flushes
  echo "request log: $(($(log_bytes) - bytes_before)) bytes written to the log files and the console over $app_requests requests of wrk, $bytes_before before them (target: no line per request at the default level)"
fi

echo "== health_bench clients (8 keep-alive connections), same run"
"$build_dir/bench/health_bench" --port "$app_port" --compare-port "$nginx_port" --seconds "$seconds" 8

echo "lines 'finished processing request' in the log files and the console: $(cat "$scratch"/data/quorvane/logs/* "$scratch/console.log" 2>/dev/null | grep -c 'finished processing request' || true)"
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
