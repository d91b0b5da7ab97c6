#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the station need (only the missing ones).
set -euo pipefail
PACKAGES=(
  cmake ninja-build g++ pkg-config git ca-certificates
  libgtest-dev libgmock-dev libfmt-dev libboost1.81-dev
  libsystemd-dev dbus-daemon dbus-bin systemd
  libcurl4-openssl-dev libssl-dev libpcre2-dev nlohmann-json3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth xdotool imagemagick
  nodejs npm chromium
  python3 python3-dbus python3-gi util-linux mount usbutils udev openssl strace procps iproute2
  clang-16 libclang-rt-16-dev
  dpkg-dev lintian mmdebstrap eatmydata systemd-container zstd
  debsigs debsig-verify gnupg
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm from Debian is only needed where node/npm are not on the machine already.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
