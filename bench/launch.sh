#!/usr/bin/env bash
# Warm launch benchmark, run by hand: the time from starting `scripts/run` with nothing changed
# until the application prints "API listening", against the same for the application binary
# started directly (the floor), in the same run, alternating the two. Target: the launch script
# adds at most 0.5 s to the binary's own start.
#
#   bench/launch.sh [RUNS]
#
# A first `scripts/run` (not timed) brings the build up to date. Each start gets an empty home
# and data folder of its own, and is stopped with SIGTERM once the line is seen.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
binary=$root/build-release/quorvane

now_ns() { local t=${EPOCHREALTIME/[.,]/}; echo $((10#$t * 1000)); }

# Starts the command given, prints the milliseconds until its "API listening" line, stops it.
time_to_listening() {
  local scratch pid line start elapsed=""
  scratch=$(mktemp -d)
  mkdir -p "$scratch/home"
  mkfifo "$scratch/stdout"
  start=$(now_ns)
  HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run \
    "$@" --no-browser >"$scratch/stdout" 2>"$scratch/stderr" &
  pid=$!
  exec 4<"$scratch/stdout"
  while IFS= read -r -t 60 line <&4; do
    if [[ $line == "API listening on "* ]]; then
      elapsed=$((($(now_ns) - start) / 1000000))
      break
    fi
  done
  cat <&4 >/dev/null &
  local drain=$!
  exec 4<&-
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  wait "$drain" || true
  if [ -z "$elapsed" ]; then
    echo "no \"API listening\" line from $*:" >&2
    cat "$scratch/stderr" >&2
    rm -rf "$scratch"
    return 1
  fi
  rm -rf "$scratch"
  echo "$elapsed"
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

echo "bringing the build up to date (not timed)" >&2
time_to_listening "$root/scripts/run" >/dev/null

floor=()
launch=()
for ((run = 1; run <= runs; run++)); do
  floor+=("$(time_to_listening "$binary")")
  launch+=("$(time_to_listening "$root/scripts/run")")
  echo "run $run: binary ${floor[-1]} ms, scripts/run ${launch[-1]} ms"
done
floor_median=$(median "${floor[@]}")
launch_median=$(median "${launch[@]}")
echo "binary alone to \"API listening\": median ${floor_median} ms (min $(printf '%s\n' "${floor[@]}" | sort -n | head -1) ms)"
echo "warm scripts/run to \"API listening\": median ${launch_median} ms (min $(printf '%s\n' "${launch[@]}" | sort -n | head -1) ms)"
echo "scripts/run adds ${launch_median} - ${floor_median} = $((launch_median - floor_median)) ms at the median (target <= 500 ms)"
