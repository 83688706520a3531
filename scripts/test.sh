#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite, then the
# threaded tests under ThreadSanitizer (scripts/test-tsan.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)
bash scripts/test-tsan.sh
