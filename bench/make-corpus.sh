#!/usr/bin/env bash
# Builds the benchmark corpus from files that Debian 12 ships, installing the packages
# that are missing. Usage: bench/make-corpus.sh [DIR]
#
# DIR defaults to $MOX_CORPUS_DIR, else bench/corpus in this checkout (where the benches
# and the long tests look when MOX_CORPUS_DIR is unset). Files already there are kept;
# delete one to build it again. The same package versions give the same bytes
# (MANIFEST.txt records versions, sizes and SHA-256).
#
#   text-gcide.txt      English prose: the GCIDE dictionary (dict-gcide), ~38 MiB
#   source-include.tar  C and C++ headers that libc6-dev, linux-libc-dev, libstdc++-12-dev
#                       and llvm-14-dev install under /usr/include, ~45 MiB
#   code-libllvm14.bin  x86-64 machine code: 32 MiB from the start of libLLVM-14's .text
#   html-pgdoc.tar      HTML: the PostgreSQL 15 manual (postgresql-doc-15), ~17 MiB
#   random-64m.bin      64 MiB that do not compress: a ChaCha20 key stream, fixed key
#   mixed-256m.bin      the first four in turn, repeated to exactly 256 MiB (huge-file
#                       tests and benches)
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-${MOX_CORPUS_DIR:-$here/corpus}}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
MiB=$((1024 * 1024))

# The project's own installer takes what is missing (as root, or through sudo).
bash "$here/../scripts/deps.sh" dict-gcide libc6-dev linux-libc-dev libstdc++-12-dev llvm-14-dev libllvm14 \
  postgresql-doc-15 openssl binutils tar gzip

# Builds $1 through the function $2 into a temporary name first, so that an interrupted run
# never leaves a short file that a later run would take as done.
make_file() {
  local name=$1 how=$2
  [ -s "$dir/$name" ] && { echo "make-corpus: $name already there" >&2; return; }
  echo "make-corpus: building $name" >&2
  "$how" "$dir/$name.part"
  mv "$dir/$name.part" "$dir/$name"
}

# Reproducible tar of the NUL-separated paths (relative to /) on standard input.
repro_tar() {
  tar -C / -cf "$1" --null --no-recursion -T - --sort=name --format=gnu \
      --mtime=@0 --owner=0 --group=0 --numeric-owner
}

text() { gzip -dc /usr/share/dictd/gcide.dict.dz > "$1"; }

headers() {
  dpkg -L libc6-dev linux-libc-dev libstdc++-12-dev llvm-14-dev | grep '^/usr/include/.' | sort -u |
    while IFS= read -r f; do
      [ -d "$f" ] && [ ! -L "$f" ] && continue
      [ -e "$f" ] || [ -L "$f" ] || continue
      printf '%s\0' "${f#/}"
    done | repro_tar "$1"
}

code() {
  local lib=/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1 off size
  read -r off size < <(readelf -SW "$lib" | awk '{sub(/^ *\[ *[0-9]+\] */, "")} $1 == ".text" {print $4, $5}')
  off=$((16#$off)) size=$((16#$size))
  ((size >= 32 * MiB)) || { echo "make-corpus: .text of $lib is only $size bytes" >&2; return 1; }
  dd if="$lib" of="$1" iflag=skip_bytes,count_bytes skip="$off" count=$((32 * MiB)) bs=1M status=none
}

html() {
  local docs=usr/share/doc/postgresql-doc-15/html
  (cd / && find "$docs" \( -type f -o -type l \) -print0) | repro_tar "$1"
}

random() {
  head -c $((64 * MiB)) /dev/zero |
    openssl enc -chacha20 -nosalt -K "$(printf '%064x' 0x6d6f78)" -iv "$(printf '%032x' 0)" > "$1"
}

mixed() {
  local parts=("$dir/text-gcide.txt" "$dir/source-include.tar" "$dir/code-libllvm14.bin" "$dir/html-pgdoc.tar")
  { while cat "${parts[@]}"; do :; done; } 2>/dev/null | head -c $((256 * MiB)) > "$1" || true
  [ "$(stat -c %s "$1")" -eq $((256 * MiB)) ] || { echo "make-corpus: mixed file came out short" >&2; return 1; }
}

make_file text-gcide.txt text
make_file source-include.tar headers
make_file code-libllvm14.bin code
make_file html-pgdoc.tar html
make_file random-64m.bin random
make_file mixed-256m.bin mixed

files=(text-gcide.txt source-include.tar code-libllvm14.bin html-pgdoc.tar random-64m.bin mixed-256m.bin)
{
  echo "# mox benchmark corpus, $(. /etc/os-release && echo "$PRETTY_NAME")"
  dpkg-query -W -f='# ${Package} ${Version}\n' dict-gcide libc6-dev linux-libc-dev libstdc++-12-dev \
    llvm-14-dev libllvm14 postgresql-doc-15 openssl
  echo "# bytes sha256 file"
  for f in "${files[@]}"; do
    echo "$(stat -c %s "$dir/$f") $(sha256sum < "$dir/$f" | cut -d' ' -f1) $f"
  done
} > "$dir/MANIFEST.txt"
cat "$dir/MANIFEST.txt"
echo "make-corpus: corpus ready in $dir" >&2
