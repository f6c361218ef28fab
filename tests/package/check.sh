#!/usr/bin/env bash
# Installs the built library into a staged prefix that differs from the one it was
# configured with, moves the stage elsewhere, then builds and runs two consumers of it as
# users do: one through find_package(mox), one with nothing but the compiler and
# `pkg-config --cflags --libs mox`. Neither sets a language level of its own, so the
# package has to carry the one its headers need.
# Usage: check.sh BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR CXX_COMPILER
set -euo pipefail
build=$1 src=$2 work=$3 cxx=$4
rm -rf "$work" && mkdir -p "$work"

configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
cmake --install "$build" --prefix "$work/stage" >/dev/null
# A package that remembers where it was installed fails once it is moved.
mv "$work/stage" "$work/moved"
prefix=$work/moved
if [ -n "$configured" ]; then
  case "$prefix" in "$configured"|"$configured"/*)
    echo "staged prefix $prefix must differ from the configured $configured" >&2; exit 1;;
  esac
fi
pcdir=$(dirname "$(find "$prefix" -name mox.pc -print -quit)")
libdirs=$(find "$prefix" -name 'libmox.so*' -printf '%h\n' | sort -u | paste -sd:)
export LD_LIBRARY_PATH="$libdirs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
status=0

# 1. CMake: the consumer's CMakeLists names no C++ standard.
if cmake -S "$src" -B "$work/cmake-consumer" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
       >"$work/cmake.log" 2>&1 &&
   cmake --build "$work/cmake-consumer" >>"$work/cmake.log" 2>&1 &&
   "$work/cmake-consumer/consumer"; then
  echo "find_package(mox): built and ran"
else
  echo "find_package(mox): FAILED"; tail -20 "$work/cmake.log"; status=1
fi

# 2. pkg-config alone: its flags must find the moved headers and library and set C++20.
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs mox)
echo "pkg-config --cflags --libs mox: $flags"
if "$cxx" "$src/main.cpp" -o "$work/pc-consumer" $flags >"$work/pc.log" 2>&1 && "$work/pc-consumer"; then
  echo "pkg-config: built and ran"
else
  echo "pkg-config: FAILED"; tail -20 "$work/pc.log"; status=1
fi
exit $status
