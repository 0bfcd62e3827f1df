#!/bin/bash
# The save race: an editor saves over files' names (a new file renamed over
# the old one's name) while twinsift-cli removes, trashes or links them, each
# save timed on the program's own events (inotify), nothing slowed down.
# Counts the new versions lost, in five modes: file groups for good and to
# the trash, folders for good and to the trash, hard links.
#
#   bench/save-race.sh [--runs 200] [--count 20] [--modes groups-for-good,...] [--cli PATH]
#
# Everything (trees, and the trash, HOME and XDG_DATA_HOME the program is
# given) lies under $TWINSIFT_BENCH_DIR/save-race (default
# /tmp/twinsift-bench/save-race); the user's own trash is never touched.
# Exits 1 when any new version was lost or left anywhere but under its name.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_DIR="${TWINSIFT_BENCH_DIR:-/tmp/twinsift-bench}"
WORK="$BENCH_DIR/save-race"
mkdir -p "$WORK"
CLI=build/bin/twinsift-cli
ARGS=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --cli) CLI="$2"; shift 2 ;;
    *) ARGS+=("$1"); shift ;;
  esac
done
if [[ ! -x "$CLI" ]]; then
  cmake -S . -B build >/dev/null
  cmake --build build -j"$(nproc)" --target twinsift-cli >/dev/null
fi
gcc -O2 -Wall -Wextra -Werror -o "$WORK/saverace" bench/saverace.c
exec python3 bench/save_race.py --cli "$CLI" --saver "$WORK/saverace" --dir "$WORK" "${ARGS[@]}"
