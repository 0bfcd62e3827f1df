#!/bin/bash
# Benchmarks twinsift-cli --no-names against jdupes, rdfind, fdupes and rmlint
# on generated trees (warm page cache). Not a test: it measures.
#
#   bench/run.sh [--quick] [--runs N] [--trees big,photos,source,small,middle,collide] [--clean]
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
cmake --build build-bench -j"$(nproc)" --target twinsift-cli >/dev/null
g++ -O2 -std=c++20 -Wall -Wextra -Werror -o "$BENCH_DIR/gentree" bench/gentree.cpp
gcc -O2 -Wall -Wextra -Werror -o "$BENCH_DIR/measure" bench/measure.c
exec python3 bench/run.py --cli build-bench/bin/twinsift-cli --gentree "$BENCH_DIR/gentree" \
  --measure "$BENCH_DIR/measure" --dir "$BENCH_DIR" "$@"
