#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: the main
# suites, the same suites under the address and undefined-behaviour
# sanitizers, the fuzz targets for a short fixed time, and the Windows
# program with its tests under Wine (skipped, and said so, without Wine or
# mingw-w64). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== layers: no include points up"
python3 scripts/check_layers.py

echo "== main build and every test"
cmake --preset ci
cmake --build --preset ci
ctest --preset ci -LE vm    # the vm label runs in its own step, last

echo "== unit, pty and end-to-end tests under ASan and UBSan"
cmake --preset asan
cmake --build --preset asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -L 'unit|pty|e2e' -LE valgrind

echo "== fuzz targets"
cmake --preset fuzz
cmake --build --preset fuzz --target tlx_fuzz_targets
ctest --preset fuzz

scripts/test_windows.sh
scripts/test_packages.sh
scripts/test_vm.sh
