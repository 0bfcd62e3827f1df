#!/bin/bash
# Benchmarks twinsift-cli --no-names against jdupes, rdfind, fdupes and rmlint
# on generated trees. Not a test: it measures.
#
#   bench/run.sh [--quick] [--runs N] [--trees big,photos,source,small,middle,collide] [--clean]
#   bench/run.sh --cold [--trees source,photos]    every run from an empty page cache (root)
#   bench/run.sh --memory [--trees small]          twinsift's peak memory per file
#   bench/run.sh --growth [--growth-sizes N,N,N]   time and memory per file, 100,000 to 10,000,000 files
#   bench/run.sh --syscalls [--trees source]       system calls (strace -f -c) and system time against rdfind and jdupes
#   bench/run.sh --estimate [--cold]               the time left the progress line shows, against the truth
#   bench/run.sh --read-variants [--trees photos,big]  pread, preadv2 and mmap on files in the page cache
#   bench/run.sh --fuse [--delays 0,1,5] [--trees photos,source1500]
#                                                  cold through a FUSE layer that waits in every request (root)
#   bench/run.sh --store [--cold] [--trees photos,source]  a second search with the store of what was read
#   bench/run.sh --store-size [--trees small]      the store's bytes per file after one search
#
# Trees are written under $TWINSIFT_BENCH_DIR (default /tmp/twinsift-bench),
# never into the repository, and kept for the next run unless --clean is given.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --bench
BENCH_DIR="${TWINSIFT_BENCH_DIR:-/tmp/twinsift-bench}"
mkdir -p "$BENCH_DIR"
# The program under test, built for speed in a folder of its own.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWINSIFT_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target twinsift-cli twinsift-growth >/dev/null
g++ -O2 -std=c++20 -Wall -Wextra -Werror -o "$BENCH_DIR/gentree" bench/gentree.cpp
gcc -O2 -Wall -Wextra -Werror -o "$BENCH_DIR/measure" bench/measure.c
g++ -O2 -std=c++20 -Wall -Wextra -Werror -o "$BENCH_DIR/readvariants" bench/readvariants.cpp
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra -Werror -o "$BENCH_DIR/latencyfs" bench/latencyfs.c $(pkg-config --cflags --libs fuse3)
exec python3 bench/run.py --cli build-bench/bin/twinsift-cli --gentree "$BENCH_DIR/gentree" \
  --measure "$BENCH_DIR/measure" --growth-bin build-bench/bin/twinsift-growth \
  --read-variants-bin "$BENCH_DIR/readvariants" --latencyfs "$BENCH_DIR/latencyfs" --dir "$BENCH_DIR" "$@"
