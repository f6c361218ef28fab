#!/usr/bin/env bash
# Installs what is missing, builds mox and runs the example programs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target mox_example mox_file_stream_example
./build/examples/mox_example
./build/examples/mox_file_stream_example
