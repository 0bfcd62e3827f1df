#!/bin/bash
# Installs what is missing, builds, and makes the Debian package
# build/twinsift_<version>_<arch>.deb (install it with
# `sudo apt install ./build/twinsift_*.deb`).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
rm -f build/twinsift_*.deb
cpack --config build/CPackConfig.cmake -B build >/dev/null
ls build/twinsift_*.deb
