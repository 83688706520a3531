#!/usr/bin/env bash
# The threaded tests (ctest label "threads": end-to-end pool, node, dev-fee and
# API runs, and the in-process thread tests) under ThreadSanitizer, in
# ./build-tsan. Fails on any test failure and on any report, from a test
# program or from a tarvic it ran as a child.
#
# One class of report is switched off: threads still running when the process
# ends. The orderly stop and main end with _exit while the other threads run,
# by design (report_thread_leaks=0). The hash cores are built without TSan
# (cmake/cpu_builds.cmake): per-thread arithmetic, too slow instrumented. The
# BLAKE3 plug-ins (C, never instrumented) are those of ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
bash scripts/build.sh tarvic_blake3_plugins >/dev/null
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_BENCH=OFF \
  -DTARVIC_PLUGINS_FROM="$(pwd)/build/lib" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build-tsan -j"$jobs" --target threaded_tests

reports="$(pwd)/build-tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Every process writes its reports to $reports/report.<pid>; a report also
# makes the process exit with 66, which fails the test that ran it.
export TSAN_OPTIONS="report_thread_leaks=0 exitcode=66 log_path=$reports/report second_deadlock_stack=1"
status=0
(cd build-tsan && ctest -L threads --output-on-failure -j"$jobs" --timeout 600) || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  cat "$reports"/report.*
  status=1
fi
exit "$status"
