#!/usr/bin/env bash
# Installs every Debian package Tamo needs to build, run, test and benchmark.
# Quick the second time: only missing packages are fetched.
set -euo pipefail

PACKAGES=(
  # build, tests, benchmarks
  cmake ninja-build g++ pkg-config git ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries
  nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libicu-dev
  libbrotli-dev brotli
  libavcodec-dev libavutil-dev libsoxr-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libpulse-dev
  # test servers and services
  libcpp-httplib-dev libssl-dev openssl
  xvfb xauth dbus dbus-x11 pulseaudio pulseaudio-utils
  # benchmark anchor and checks
  ffmpeg
  # desktop file registration
  desktop-file-utils xdg-utils
  # the German locale the end-to-end tests compile for the web engine
  locales
  # D-Bus service stand-ins for tests (logind, NetworkManager, notifications, status items);
  # run with /usr/bin/python3, which has Debian's Python modules
  python3-dbusmock
  # network namespaces for the network monitor's tests
  iproute2
  # update packages: safe extraction, and the signing tool the format is checked against
  libarchive-dev minisign
  # the web engine's sandbox for its content processes
  bubblewrap xdg-dbus-proxy
  # fuzzing: libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer
  clang-19 libclang-rt-19-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
