#!/usr/bin/env bash
# Installs the Debian packages a station needs to build and run the station program, and nothing
# of the test bench: the compiler and CMake, the -dev packages of its libraries, the PC/SC service
# with the CCID driver for USB readers, zenity for "Browse...", and the DejaVu fonts.
#   setup-station.sh [PACKAGE...]   also installs the packages named (scripts/setup.sh adds the
#                                   test bench's this way)
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libssl-dev libcurl4-openssl-dev
  libpcsclite-dev pcscd libccid
  libtomlplusplus-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libimgui-dev libglfw3-dev libgl-dev fonts-dejavu-core zenity
  "$@"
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
