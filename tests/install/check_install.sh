#!/usr/bin/env bash
# Installs the build into a staging folder, and unpacks the Debian packages
# into another, then builds C programs (through pkg-config) and a C++
# program (through find_package, the engine as untilt::page) against each
# and runs them.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

consumers() {  # $1: installed prefix
  local prefix=$1 pcdir
  pcdir=$(dirname "$(find "$prefix" -name untilt.pc | head -n 1)")
  local libdir
  libdir=$(dirname "$pcdir")
  PKG_CONFIG_PATH=$pcdir cc -std=c99 -Wall -Werror "$source_dir/tests/shared_object/c_consumer.c" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs untilt) -o "$work/c_consumer"
  LD_LIBRARY_PATH=$libdir "$work/c_consumer"
  cc -std=c99 -Wall -Werror "$source_dir/tests/engine/c_page_consumer.c" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs untilt-page) -o "$work/c_page_consumer"
  LD_LIBRARY_PATH=$libdir "$work/c_page_consumer" >/dev/null
  # The engine's pkg-config file gives the version its header does.
  local header_version pc_version
  header_version=$(sed -n 's/^#define UNTILT_PAGE_VERSION_[A-Z]* \([0-9]*\)$/\1/p' \
    "$prefix/include/untilt_page.h" | paste -sd.)
  pc_version=$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion untilt-page)
  test "$pc_version" = "$header_version" ||
    { echo "untilt-page.pc says $pc_version, untilt_page.h $header_version"; exit 1; }
  cmake -S "$source_dir/tests/install/cxx_consumer" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/cxx" >/dev/null
  LD_LIBRARY_PATH=$libdir "$work/cxx/cxx_consumer"
  rm -rf "$work/cxx" "$work/c_consumer" "$work/c_page_consumer"
  # The Python module finds the library beside itself, with no help.
  (cd "$work" && env -u UNTILT_LIBRARY -u UNTILT_PAGE_LIBRARY PYTHONPATH="$prefix/lib/python3/dist-packages" \
    /usr/bin/python3 -c 'import untilt, numpy
page, result = untilt.straighten(numpy.full((200, 300), 9, numpy.uint8))
assert result.code == 1 and page.shape == (200, 300), result
print("python module loads", untilt.load_library()._name)')
  # and its command, from the package as installed.
  (cd "$work" && env -u UNTILT_LIBRARY -u UNTILT_PAGE_LIBRARY PYTHONPATH="$prefix/lib/python3/dist-packages" \
    /usr/bin/python3 -m untilt --version >/dev/null)
  # The batch runner finds the tool installed with it, with no help.
  if /usr/bin/python3 -c 'import distributed' 2>/dev/null; then
    (cd "$work" && env -u UNTILT_TOOL PATH=/usr/bin:/bin PYTHONPATH="$prefix/lib/python3/dist-packages" \
      /usr/bin/python3 -c 'import os, sys
from untilt import batch
assert os.path.samefile(batch.find_tool(), sys.argv[1]), batch.find_tool()
print("batch runner finds", batch.find_tool())' "$prefix/bin/untilt")
  fi
}

echo "== cmake --install into a staging prefix"
cmake --install "$build_dir" --prefix "$work/stage" >/dev/null
test -L "$work/stage/lib/libuntilt.so.1" || { echo "missing SONAME link"; exit 1; }
test -L "$work/stage/lib/libuntilt-page.so.1" || { echo "missing the engine's SONAME link"; exit 1; }
consumers "$work/stage"

echo "== Debian packages, unpacked"
(cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -B "$work/packages" >/dev/null)
for deb in "$work"/packages/*.deb; do
  echo "$(basename "$deb")"
  dpkg-deb -x "$deb" "$work/unpacked"
done
test -x "$work/unpacked/usr/bin/untilt" || { echo "the tool is not packaged"; exit 1; }
consumers "$work/unpacked/usr"
echo "install checks passed"
