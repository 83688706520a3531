#!/usr/bin/env bash
# Hashes per second of both networks on one thread and on every CPU, from
# timed --benchmark runs of the built executable (run scripts/build.sh first).
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${TIME_LIMIT:-10}"
cpus="$(nproc)"
printf '%-8s %8s %14s\n' network threads "hashes/s"
for user in hoosat:bench xel:bench; do
  for threads in 1 "$cpus"; do
    rate=$(./build/tarvic --benchmark -u "$user" -t "$threads" --time-limit "$secs" --no-color 2>&1 >/dev/null | tail -n 1)
    printf '%-8s %8s %14s\n' "${user%%:*}" "$threads" "$rate"
  done
done
