#!/usr/bin/env bash
# Builds untilt and runs every test. On a fresh Debian machine it first
# installs what the build needs (needs root or sudo for that step only).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/install-deps.sh
untilt_install_deps

build_dir=${UNTILT_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
