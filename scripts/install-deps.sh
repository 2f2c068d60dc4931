#!/usr/bin/env bash
# Installs the Debian packages the build needs, those that are missing
# (needs root or sudo for that step only). The other scripts source it and
# call untilt_install_deps; run on its own, it just installs.

# PDF files: qpdf's library and the JBIG2 and JPX decoders; qpdf and
# poppler-utils check the PDF tests' output, img2pdf makes some of their
# files (those tests skip without it).
untilt_packages=(cmake ninja-build g++ pkg-config file dpkg-dev libgtest-dev libpng-dev libtiff-dev libfreetype-dev fonts-dejavu-core
                 libjpeg-dev nlohmann-json3-dev python3 python3-numpy python3-pil python3-pytest
                 python3-dask python3-distributed python3-pandas
                 libqpdf-dev libjbig2dec0-dev libopenjp2-7-dev qpdf poppler-utils img2pdf)

untilt_install_deps() {
  if ! command -v dpkg >/dev/null 2>&1; then
    echo "Not a Debian system: make sure these are installed: ${untilt_packages[*]}" >&2
    return 0
  fi
  local missing=() p
  for p in "${untilt_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  # Through env, since sudo may drop the variable from the environment.
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  untilt_install_deps
fi
