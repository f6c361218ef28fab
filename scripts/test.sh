#!/usr/bin/env bash
# Installs what is missing, builds mox with its tests and runs every test.
# Usage: scripts/test.sh [--sanitize]   (--sanitize: address and undefined-behaviour checks)
# JOBS=N sets the number of parallel build and test jobs (default: every processor).
# Tests labelled "long" (multi-gigabyte files) run only with: ctest --test-dir build -L long
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
bash scripts/deps.sh
dir=build; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan; opts=(-DCMAKE_BUILD_TYPE=Debug -DMOX_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake -S . -B "$dir" "${opts[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"
ctest --test-dir "$dir" -j"$jobs" --output-on-failure -LE long
