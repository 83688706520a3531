#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite, then the
# fuzz check (scripts/test-fuzz.sh: the libFuzzer build, each target briefly,
# its coverage minimum) and the threaded tests under ThreadSanitizer
# (scripts/test-tsan.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)
bash scripts/test-fuzz.sh
bash scripts/test-tsan.sh
