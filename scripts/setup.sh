#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Orvanta need.
# Quick when everything is already installed.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libssl-dev openssl
  libsqlcipher-dev sqlcipher
  zlib1g-dev libjpeg62-turbo-dev libpng-dev libtiff-dev
  libpcre2-dev nlohmann-json3-dev libpugixml-dev
  libcurl4-openssl-dev libcpp-httplib-dev libzip-dev
  libpoppler-cpp-dev libpoppler-private-dev poppler-utils qpdf libtiff-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev
  tesseract-ocr tesseract-ocr-eng imagemagick ghostscript
  python3 python3-aiosmtpd
  chromium
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
