#!/usr/bin/env bash
# Straightens the bundled sample scan. On a fresh Debian machine it first
# installs what the build needs (needs root or sudo for that step only),
# then builds the tool and writes out/sample-straight.png.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-deps.sh
untilt_install_deps

# The same build folder and settings as scripts/test.sh, so either script
# reuses what the other built.
build_dir=${UNTILT_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target untilt_tool
mkdir -p out
"$build_dir/tools/untilt" examples/sample-scan.png out/sample-straight.png
echo "Written: out/sample-straight.png"
