#!/bin/bash
# Installs what is missing, builds, and starts Twinsift.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
if [[ $# -eq 0 ]]; then
  echo "usage: scripts/run.sh DIR... (searches the directories for duplicate files)" >&2
  exit 2
fi
exec build/bin/twinsift-cli "$@"
