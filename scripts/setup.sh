#!/usr/bin/env bash
# Installs every Debian package the build, the station and the tests need.
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libssl-dev libcurl4-openssl-dev
  libpcsclite-dev pcscd vsmartcard-vpcd
  libtomlplusplus-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libimgui-dev libglfw3-dev libgl-dev fonts-dejavu-core
  xvfb libgl1-mesa-dri xdotool xclip imagemagick zenity x11-xserver-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography openssl
  clang-16 libclang-rt-16-dev clang-format-16
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" </dev/null
