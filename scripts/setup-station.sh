#!/usr/bin/env bash
# Installs the Debian packages a station needs to build and run the station program, and nothing
# of the test bench: the compiler and CMake, the -dev packages of its libraries, the PC/SC service
# with the CCID driver for USB readers, zenity for "Browse...", and the DejaVu fonts.
#   setup-station.sh [PACKAGE...]   also installs the packages named (scripts/setup.sh adds the
#                                   test bench's this way)
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

packages=(
  build-essential cmake pkg-config
  libssl-dev libcurl4-openssl-dev
  libpcsclite-dev pcscd libccid
  libtomlplusplus-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libimgui-dev libglfw3-dev libgl-dev fonts-dejavu-core zenity
  "$@"
)

mapfile -t missing < <(missing_packages "${packages[@]}")

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
apt_install "${missing[@]}"
