#!/bin/bash
# Times a search started from the desktop program's window (under a virtual
# X server) against twinsift-cli with the same options on the same tree, in
# turns. Not a test: it measures.
#
#   bench/window.sh [--quick] [--runs N] [--names]
#
# The tree is the benchmark's source tree (220,000 files; --quick: 22,000),
# written under $TWINSIFT_BENCH_DIR (default /tmp/twinsift-bench) if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --bench
RUNS=3
QUICK=""
NAMES=""
while (($#)); do
  case "$1" in
    --quick) QUICK="--quick" ;;
    --runs) RUNS="$2"; shift ;;
    --names) NAMES="--names" ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
BENCH_DIR="${TWINSIFT_BENCH_DIR:-/tmp/twinsift-bench}"
TREE="$BENCH_DIR/${QUICK:+quick/}source"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWINSIFT_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target twinsift-cli twinsift-window-search >/dev/null
if [[ ! -e "$TREE.done" ]]; then
  mkdir -p "$(dirname "$TREE")"
  g++ -O2 -std=c++20 -o "$BENCH_DIR/gentree" bench/gentree.cpp
  "$BENCH_DIR/gentree" source "$TREE" $QUICK
  touch "$TREE.done"
fi
HOME_DIR=$(mktemp -d)
trap 'rm -rf "$HOME_DIR"' EXIT
CLI_NAMES="--no-names"
[[ -n "$NAMES" ]] && CLI_NAMES="--names"
cli_times=() win_times=()
# One warm-up of each, then RUNS turns.
for ((i = 0; i <= RUNS; i++)); do
  s=$(date +%s.%N)
  build-bench/bin/twinsift-cli --content $CLI_NAMES --quiet "$TREE" >/dev/null || true
  c=$(awk -v a="$s" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f", b - a}')
  w=$(HOME="$HOME_DIR" XDG_RUNTIME_DIR="$HOME_DIR" QT_QPA_PLATFORM=xcb xvfb-run -a build-bench/bin/twinsift-window-search "$TREE" $NAMES)
  if ((i > 0)); then cli_times+=("$c"); win_times+=("$w"); fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
C=$(median "${cli_times[@]}")
W=$(median "${win_times[@]}")
echo "tree: $TREE ($RUNS runs, medians; names ${NAMES:-off})"
echo "twinsift-cli: ${C} s"
echo "window, Start to results shown: ${W} s"
echo "window / cli: $(awk -v w="$W" -v c="$C" 'BEGIN {printf "%.2f", w / c}')"
