#!/bin/bash
# Installs the Debian packages that building, running and testing Twinsift need,
# when any is missing. Uses sudo when not run as root.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config liburing-dev libsqlite3-dev libssl-dev libvips-dev zlib1g-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev libegl-dev
  libgtest-dev
  fontconfig fonts-wine fonts-liberation fonts-wqy-microhei
  xvfb xauth
  dpkg-dev lintian desktop-file-utils appstream appstream-util
  e2fsprogs btrfs-progs xfsprogs exfatprogs exfat-fuse bash-completion groff-base
)
if [[ "${1:-}" == "--bench" ]]; then
  PACKAGES+=(jdupes rdfind fdupes rmlint time python3 strace libfuse3-dev
    python3-pil python3-numpy python3-scipy python3-skimage dupeguru lomiri-wallpapers-20.04 libvips-tools)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
