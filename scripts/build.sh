#!/usr/bin/env bash
# Configures and builds Tamo into build/ (Ninja). Extra arguments go to CMake.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${TAMO_BUILD_DIR:-$top/build/default}"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMO_WERROR=$werror "$@" >/dev/null
ninja -C "$build"
