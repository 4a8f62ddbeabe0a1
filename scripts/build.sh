#!/usr/bin/env bash
# Configures and builds Tamo into build/ (Ninja). Extra arguments go to CMake;
# TAMO_BUILD_TARGETS (space-separated) builds only those targets, TAMO_JOBS (a positive
# number) runs that many build jobs at a time (default: Ninja's own choice).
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
jobs=()
if [ -n "${TAMO_JOBS:-}" ]; then
  [[ "$TAMO_JOBS" =~ ^[1-9][0-9]*$ ]] || { echo "TAMO_JOBS must be a positive number, not '$TAMO_JOBS'" >&2; exit 2; }
  jobs=(-j "$TAMO_JOBS")
fi
# Split on blanks only: no pattern in a target name is expanded.
read -r -a targets <<<"${TAMO_BUILD_TARGETS:-}"
ninja -C "$build" "${jobs[@]}" -- "${targets[@]}"
