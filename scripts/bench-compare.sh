#!/usr/bin/env bash
# Side-by-side speed of this tree against an earlier commit, on this CPU.
#
#   scripts/bench-compare.sh BASE [ROUNDS]     BASE: a commit, ROUNDS: 3
#
# Builds BASE in a scratch worktree (build-compare/, reused between runs) and
# this tree in ./build, then runs the two executables' --benchmark runs
# interleaved (A B, then B A, ...), each run pinned with taskset: one thread
# and one thread per CPU, Hoohash in both dev-fee modes and XelisV3. Prints,
# for each case, the median of the per-round ratios (this tree / BASE) and
# their spread. TIME_LIMIT (default 10) sets the seconds of each run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ $# -lt 1 ]; then
  echo "usage: scripts/bench-compare.sh BASE-COMMIT [ROUNDS]" >&2
  exit 1
fi
base_rev=$1
rounds=${2:-3}
secs=${TIME_LIMIT:-10}
cpus=$(nproc)
base_commit=$(git rev-parse --verify "$base_rev^{commit}")
scratch="$root/build-compare"

bash scripts/build.sh tarvic >/dev/null
if [ -d "$scratch/src" ]; then
  git -C "$scratch/src" checkout -q --detach "$base_commit"
else
  mkdir -p "$scratch"
  git worktree add -q --detach "$scratch/src" "$base_commit"
fi
cmake -S "$scratch/src" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$scratch/build" -j"$cpus" --target tarvic >/dev/null
exe_a="$scratch/build/tarvic"
exe_b="$root/build/tarvic"

# One run: prints the hashes per second the executable wrote last on stderr.
run_one() {   # exe threads user extra-args...
  local exe=$1 threads=$2 user=$3 mask
  shift 3
  if [ "$threads" -eq 1 ]; then mask=0; else mask="0-$((cpus - 1))"; fi
  taskset -c "$mask" "$exe" --benchmark -u "$user" -t "$threads" --time-limit "$secs" \
    --no-color "$@" 2>&1 >/dev/null | tail -n 1
}

# Median and spread of the ratios given one a line.
summarise() {
  sort -g | awk '{ r[NR] = $1 } END {
    m = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "%6.3f  (%.3f .. %.3f)", m, r[1], r[NR] }'
}

cases=("hoosat:bench|nonce split|" "hoosat:bench|switch|--devfee_mode switch" "xel:bench|pool|")
printf 'base %s (A) against this tree (B), %d rounds of %d s\n' "${base_commit:0:10}" "$rounds" "$secs"
printf '%-8s %-12s %7s %12s %12s   %s\n' network mode threads "A hashes/s" "B hashes/s" "median B/A (min .. max)"
for c in "${cases[@]}"; do
  IFS='|' read -r user mode extra <<<"$c"
  for threads in 1 "$cpus"; do
    ratios=()
    last_a=0 last_b=0
    for ((r = 0; r < rounds; r++)); do
      # shellcheck disable=SC2086
      if ((r % 2 == 0)); then
        a=$(run_one "$exe_a" "$threads" "$user" $extra)
        b=$(run_one "$exe_b" "$threads" "$user" $extra)
      else
        b=$(run_one "$exe_b" "$threads" "$user" $extra)
        a=$(run_one "$exe_a" "$threads" "$user" $extra)
      fi
      ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.6f", (a > 0 ? b / a : 0) }')")
      last_a=$a last_b=$b
    done
    printf '%-8s %-12s %7s %12s %12s   %s\n' "${user%%:*}" "$mode" "$threads" "$last_a" "$last_b" \
      "$(printf '%s\n' "${ratios[@]}" | summarise)"
  done
done
