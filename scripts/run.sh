#!/bin/bash
# Installs what is missing, builds, and starts the desktop program Twinsift.
# (The command-line finder is build/bin/twinsift-cli.)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  cat >&2 <<'MSG'
Twinsift is built, but there is no graphical display here (DISPLAY and
WAYLAND_DISPLAY are not set), so its window can't be shown.
Start it from a desktop session, or under a virtual X server:

    xvfb-run build/bin/twinsift

MSG
  exit 1
fi
exec build/bin/twinsift
