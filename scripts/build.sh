#!/usr/bin/env bash
# Configures and builds the project into ./build (or $PN_BUILD_DIR, absolute or relative to the
# checkout).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${PN_BUILD_DIR:-build}
case $build_dir in /*) ;; *) build_dir=$(pwd)/$build_dir ;; esac
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${PN_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
