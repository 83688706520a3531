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
# api_request and stratum_line also need their run set up as start-up leaves
# it (tests/fuzz/fuzz_startup.h): seturl then goes on to the network table.
declare -A min_edges=(
  [stratum_line]=580 [hoo_notify]=180 [dns_reply]=150 [ws_frame]=110
  [api_request]=560 [config]=260 [xelis_node]=130 [ws_handshake]=125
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

# A finding is kept under build-fuzz/findings/<target>/ (the input and the
# fuzzer's log) and printed so that it can be replayed from this output alone.
findings="build-fuzz/findings"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

report_finding() {   # target, fuzzer log
  local t="$1" log="$2" kept="$findings/$1" a name
  mkdir -p "$kept"
  cp "$log" "$kept/log"
  local seed
  seed="$(sed -n 's/.*INFO: Seed: \([0-9]*\).*/\1/p' "$log" | head -1)"
  echo "fuzzer seed: ${seed:-unknown}; the same search again, on a copy of the corpus:"
  echo "  cp -r tests/fuzz/corpus/$t /tmp/$t-corpus && build-fuzz/${t}_fuzz -close_fd_mask=1 -seed=${seed:-0} \\"
  echo "    -max_total_time=$seconds -timeout=10 -rss_limit_mb=2048 /tmp/$t-corpus"
  # The report itself: from the first sanitizer or invariant line, else the end.
  local first
  first="$(grep -n -m1 -E 'ERROR: |runtime error|invariant broken|deadly signal|fuzz target exited' "$log" | cut -d: -f1)"
  if [ -n "$first" ]; then
    sed -n "$((first > 5 ? first - 5 : 1)),$((first + 60))p" "$log"
  else
    tail -n 60 "$log"
  fi
  for a in "$work/$t/artifacts"/*; do
    [ -e "$a" ] || continue
    name="$(basename "$a")"
    cp "$a" "$kept/$name"
    echo "input $name ($(stat -c %s "$a") bytes), kept in $kept/$name; to replay it from this log:"
    echo "base64 -d > $name <<'EOF'"
    base64 -w 76 "$a"
    echo "EOF"
    echo "  build-fuzz/${t}_fuzz -close_fd_mask=1 $name"
    echo "  (without clang: build/${t}_fuzz_replay $name)"
  done
}

for t in "${targets[@]}"; do
  rm -rf "${findings:?}/$t"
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
    report_finding "$t" "$log"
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
