#!/usr/bin/env bash
# Start-up benchmark, run by hand: the time from launching the application on an empty home
# and data directory until GET /api/v1/health answers 200, and its resident memory (VmRSS)
# after it has idled for a moment. Targets: under 300 ms and under 60 MB.
#
#   bench/startup.sh [RUNS] [BINARY]
#
# Without BINARY the Release build in build-release/ is built and used. The scratch homes live
# under $TMPDIR; TMPDIR=/dev/shm measures the same start without the disk's sync latency.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
binary=${2:-}
if [ -z "$binary" ]; then
  "$root/scripts/build" "$root/build-release" Release >&2
  binary=$root/build-release/quorvane
fi

# Nanoseconds from bash's own clock (no process started per reading).
now_ns() { local t=${EPOCHREALTIME/[.,]/}; echo $((10#$t * 1000)); }

# 200 when the health route answers OK on 127.0.0.1:$1.
health_status() {
  local port=$1 line
  exec 3<>"/dev/tcp/127.0.0.1/$port" 2>/dev/null || return 1
  printf 'GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
  IFS= read -r -t 2 line <&3 || true
  exec 3<&- 3>&-
  [[ $line == "HTTP/1.1 200"* ]]
}

total=0
worst=0
rss_kb=0
for ((run = 1; run <= runs; run++)); do
  scratch=$(mktemp -d)
  mkdir -p "$scratch/home"
  mkfifo "$scratch/stdout"
  start=$(now_ns)
  HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run \
    "$binary" --no-browser >"$scratch/stdout" 2>"$scratch/stderr" &
  pid=$!
  # The address line arrives among the log lines; reading them blocks, so nothing polls.
  port=
  exec 4<"$scratch/stdout"
  while IFS= read -r -t 10 line <&4; do
    if [[ $line == "API listening on http://127.0.0.1:"* ]]; then
      port=${line##*:}
      break
    fi
  done
  cat <&4 >/dev/null &
  drain=$!
  exec 4<&-
  healthy=
  deadline=$((start + 10000000000))
  while [ -n "$port" ] && (($(now_ns) < deadline)); do
    if health_status "$port"; then
      healthy=$(now_ns)
      break
    fi
  done
  if [ -z "$healthy" ]; then
    echo "run $run: no healthy API within 10 s" >&2
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || true
    wait "$drain" || true
    rm -rf "$scratch"
    exit 1
  fi
  elapsed_ms=$(((healthy - start) / 1000000))
  total=$((total + elapsed_ms))
  ((elapsed_ms > worst)) && worst=$elapsed_ms
  if ((run == runs)); then
    sleep 2
    rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  fi
  kill -TERM "$pid"
  wait "$pid" || true
  wait "$drain" || true
  rm -rf "$scratch"
  echo "run $run: healthy after ${elapsed_ms} ms"
done

echo "start-up to a healthy API: mean $((total / runs)) ms, worst ${worst} ms over $runs runs (target < 300 ms)"
echo "idle resident memory: $((rss_kb / 1024)) MB (${rss_kb} kB VmRSS; target < 60 MB)"
