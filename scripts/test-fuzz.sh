#!/usr/bin/env bash
# Builds the fuzz targets with clang as libFuzzer programs (AddressSanitizer
# and UBSan, the libraries instrumented too) in ./build-fuzz, and runs each
# for a few seconds from a copy of its corpus (tests/fuzz/corpus/<target>).
# Fails on a crash or sanitizer report, and when a target starts with fewer
# coverage edges than the minimum below: a harness that no longer reaches
# instrumented parser code starts with only its own few dozen edges.
#
#   bash scripts/test-fuzz.sh              every target, FUZZ_SECONDS (5) each
#   bash scripts/test-fuzz.sh config       only the named targets
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-5}"

# Coverage edges each target must start with from its corpus: well below what
# it reaches with the libraries instrumented, well above its harness alone.
declare -A min_edges=(
  [stratum_line]=350 [hoo_notify]=180 [dns_reply]=150 [ws_frame]=110
  [api_request]=280 [config]=260 [xelis_node]=130 [ws_handshake]=125
  [rewards_reply]=100 [devfee_list]=100 [devfee_xel_line]=160
)

all=()
for src in tests/fuzz/*_fuzz.cpp; do
  t="$(basename "$src" _fuzz.cpp)"
  if [ -z "${min_edges[$t]:-}" ]; then
    echo "test-fuzz: target $t has no coverage minimum in scripts/test-fuzz.sh" >&2
    exit 1
  fi
  all+=("$t")
done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

# The BLAKE3 plug-ins (C, never instrumented) are those of ./build; -O1 with
# line tables is what fuzzing needs, and builds much faster than -O2 -g.
bash scripts/build.sh tarvic_blake3_plugins >/dev/null
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DTARVIC_PLUGINS_FROM="$(pwd)/build/lib" \
  -DTARVIC_LIBFUZZER=ON -DTARVIC_BENCH=OFF >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "${t}_fuzz"); done
cmake --build build-fuzz -j"$(nproc)" "${build_targets[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  cp tests/fuzz/corpus/"$t"/* "$work/$t/corpus/"
  log="$work/$t/log"
  rc=0
  # New inputs land in the copy; -close_fd_mask=1 drops the miner's log lines.
  build-fuzz/"${t}_fuzz" -close_fd_mask=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$log" 2>&1 || rc=$?
  edges="$(sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' "$log" | head -1)"
  if [ "$rc" -ne 0 ]; then
    echo "FAIL $t: the fuzzer stopped with status $rc"
    tail -n 60 "$log"
    for a in "$work/$t/artifacts"/*; do
      [ -e "$a" ] && echo "input ($(basename "$a")):" && od -c "$a" | head -20
    done
    status=1
  elif [ -z "$edges" ]; then
    echo "FAIL $t: no coverage figure in the fuzzer's output"
    tail -n 20 "$log"
    status=1
  elif [ "$edges" -lt "${min_edges[$t]}" ]; then
    echo "FAIL $t: starts with $edges coverage edges, fewer than its minimum ${min_edges[$t]}" \
         "(are the libraries still instrumented?)"
    status=1
  else
    echo "ok   $t: starts with $edges coverage edges (minimum ${min_edges[$t]}), ${seconds} s without a finding"
  fi
done
exit "$status"
