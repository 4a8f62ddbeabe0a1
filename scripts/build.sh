#!/usr/bin/env bash
# Configures and builds Tamo into build/ (Ninja). Extra arguments go to CMake;
# TAMO_BUILD_TARGETS (space-separated) builds only those targets.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${TAMO_BUILD_DIR:-$top/build/default}"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
launcher=()
# ccache, where installed, shares compiled objects between build folders and checkouts.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMO_WERROR=$werror \
  "${launcher[@]}" "$@" >/dev/null
# shellcheck disable=SC2086
ninja -C "$build" ${TAMO_BUILD_TARGETS:-}
