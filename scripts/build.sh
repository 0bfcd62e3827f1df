#!/bin/bash
# Configures and builds into build/ (or, with --sanitize, build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
DIR=build
EXTRA=()
if [[ "${1:-}" == "--sanitize" ]]; then
  DIR=build-asan
  EXTRA=(-DTWINSIFT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S . -B "$DIR" "${EXTRA[@]}" >/dev/null
cmake --build "$DIR" -j"$(nproc)"
