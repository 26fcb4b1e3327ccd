#!/usr/bin/env bash
# Installs every Debian package the build, the station and the tests need: what
# scripts/setup-station.sh installs for the station, and the test bench besides (the vpcd virtual
# reader driver, Xvfb and the window test's tools, GoogleTest and Google Benchmark, Python for the
# simulated fob and the test key service, clang 16 for the sanitizer and fuzz builds).
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

bench_packages=(
  vsmartcard-vpcd iproute2 util-linux
  xvfb libgl1-mesa-dri xdotool xclip imagemagick x11-xserver-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography openssl
  clang-16 libclang-rt-16-dev clang-format-16
)

# vsmartcard-vpcd's own reader entry (DEVICENAME /dev/null:0x8C7B) makes every pcscd started with
# the system's configuration listen for virtual cards on all interfaces, TCP 35963 and 35964: any
# host that reaches the machine could put a card into its PC/SC stack. The entry is diverted out
# of /etc/reader.conf.d before the package is installed, and stays so across its upgrades. The
# card bench starts its own pcscd with a configuration of its own (testing/bench/bench.sh).
packaged_entry=/etc/reader.conf.d/vpcd
diverted_entry=/etc/reader.conf.d-disabled/vpcd
if ! dpkg-divert --list "$packaged_entry" | grep -qF "$diverted_entry"; then
  echo "setup: moving vpcd's reader entry out of the system's configuration ($diverted_entry)"
  as_root mkdir -p "$(dirname "$diverted_entry")"
  as_root dpkg-divert --local --rename --add --divert "$diverted_entry" "$packaged_entry" >/dev/null
fi

bash scripts/setup-station.sh "${bench_packages[@]}"
