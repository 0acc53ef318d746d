#!/usr/bin/env bash
# Warm launch benchmark, run by hand: the time from starting `scripts/run` with nothing changed
# until the application prints "API listening", against the same for the application binary
# started directly (the floor), in the same run, alternating the two. Target: the launch script
# adds at most 0.5 s to the binary's own start.
#
#   bench/launch.sh [RUNS]
#
# A first `scripts/run` (not timed, and given as long as a build takes) brings the build up to
# date. Each start gets an empty home and data folder of its own, runs in a process group of its
# own, and the group is stopped with SIGTERM once the line is seen (or the wait ends): a launch
# given up on leaves no build running.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
binary=$root/build-release/quorvane

now_ns() { local t=${EPOCHREALTIME/[.,]/}; echo $((10#$t * 1000)); }

# Starts the command given, prints the milliseconds until its "API listening" line, stops it.
# WAIT (seconds, default 60) bounds the wait for each line of output.
time_to_listening() {
  local scratch pid line start elapsed="" wait=${WAIT:-60}
  scratch=$(mktemp -d)
  mkdir -p "$scratch/home"
  mkfifo "$scratch/stdout"
  start=$(now_ns)
  # Not a group leader here (no job control), so setsid makes the command one in place: its
  # process id is its group's.
  HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run \
    setsid "$@" --no-browser >"$scratch/stdout" 2>"$scratch/stderr" &
  pid=$!
  exec 4<"$scratch/stdout"
  while IFS= read -r -t "$wait" line <&4; do
    if [[ $line == "API listening on "* ]]; then
      elapsed=$((($(now_ns) - start) / 1000000))
      break
    fi
  done
  cat <&4 >/dev/null &
  local drain=$!
  exec 4<&-
  kill -TERM -- "-$pid" 2>/dev/null || true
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
WAIT=3600 time_to_listening "$root/scripts/run" >/dev/null

floor=()
launch=()
for ((run = 1; run <= runs; run++)); do
  floor+=("$(time_to_listening "$binary")")
  launch+=("$(time_to_listening "$root/scripts/run")")
  echo "run $run: binary ${floor[-1]} ms, scripts/run ${launch[-1]} ms"
done
floor_median=$(median "${floor[@]}")
launch_median=$(median "${launch[@]}")
range() { printf '%s\n' "$@" | sort -n | sed -n '1p;$p' | paste -sd- -; }
echo "binary alone to \"API listening\": median ${floor_median} ms (range $(range "${floor[@]}") ms)"
echo "warm scripts/run to \"API listening\": median ${launch_median} ms (range $(range "${launch[@]}") ms)"
echo "scripts/run adds ${launch_median} - ${floor_median} = $((launch_median - floor_median)) ms at the median (target <= 500 ms)"
