#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly from its seed corpus.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 20). Does nothing without clang++.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
if ! command -v clang++ >/dev/null; then echo "fuzz: clang++ not found, skipped"; exit 0; fi
if [ ! -f build-fuzz/CMakeCache.txt ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMOX_BUILD_FUZZ=ON -DMOX_SANITIZE=ON -DMOX_BUILD_EXAMPLES=OFF -DMOX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build-fuzz -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
status=0
for src in fuzz/*_fuzz.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  bin=build-fuzz/fuzz/$name
  [ -x "$bin" ] || continue
  work=build-fuzz/fuzz-work/$name && mkdir -p "$work"
  seeds=fuzz/corpus/$name; [ -d "$seeds" ] || seeds=""
  echo "fuzz: $name for ${secs}s"
  # Findings land in build-fuzz/fuzz-work/<name>/ as crash-* files.
  if ! "$bin" -max_total_time="$secs" -rss_limit_mb=4096 -artifact_prefix="$work/" "$work" $seeds \
       >"$work/log.txt" 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 "$work/log.txt"; status=1
  fi
done
exit $status
