#!/usr/bin/env bash
# Builds the release preset and prints the benchmark tables.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tlxup tlxsim tlxbatch tlx_alloc_count tlx_drain_bench tlx_floor_device tlx_floor_host tlx_pause_bench
python3 bench/bench.py build/release/bin "$@"
[ "${1:-}" = reaction ] && exit 0
python3 bench/batch_bench.py build/release/bin
