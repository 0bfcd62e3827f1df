#!/bin/bash
# Installs what is missing, builds, and runs every test.
# With --sanitize: the same under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh "$@"
DIR=build
if [[ "${1:-}" == "--sanitize" ]]; then DIR=build-asan; fi
# The measuring tools are built only when asked for; building them here keeps
# them in step with the interfaces they use.
cmake --build "$DIR" -j"$(nproc)" --target twinsift-growth twinsift-window-search
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir "$DIR" --output-on-failure -j"$(nproc)"
