#!/usr/bin/env bash
# Installs what is missing, builds, and runs the miner's main job: a timed
# benchmark on the embedded default job, which prints its hash rate.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh tarvic
./build/tarvic --benchmark -u hoosat:demo --time-limit "${TIME_LIMIT:-20}" "$@"
