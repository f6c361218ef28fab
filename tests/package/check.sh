#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a consumer of it
# through find_package(mox) and through pkg-config.
set -euo pipefail
build=$1 src=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/consumer/consumer"
PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name mox.pc)") pkg-config --exists mox
echo "consumer built and ran against the installed package"
