#!/usr/bin/env bash
# Builds the library, the module and the C++ tests with clang (16 or newer) in a build folder of
# its own, to keep the code free of what only g++ accepts. clang is installed from the Debian
# packages when none of version 16 or newer is found. CI does not run this: a cold clang build
# on top of the g++ ones would push its run past the time budget.
#   scripts/build_clang.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build-clang}
shift || true
MIN_CLANG=16
# The version Debian 12 offers; its plain "clang" package is older than we need.
APT_CLANG=clang-16

# Prints the newest clang++ on the PATH whose major version is at least MIN_CLANG.
find_clang() {
  local best="" best_major=0 candidate major
  for candidate in clang++ $(compgen -c clang++- | sort -u); do
    command -v "$candidate" >/dev/null 2>&1 || continue
    major=$("$candidate" -dumpversion 2>/dev/null | cut -d. -f1)
    [[ "$major" =~ ^[0-9]+$ ]] || continue
    if [ "$major" -ge "$MIN_CLANG" ] && [ "$major" -gt "$best_major" ]; then
      best=$candidate
      best_major=$major
    fi
  done
  [ -n "$best" ] && echo "$best"
}

CLANGXX=${CLANGXX:-$(find_clang || true)}
if [ -z "$CLANGXX" ]; then
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "no clang++ ${MIN_CLANG} or newer found, and no apt-get to install one: set CLANGXX" >&2
    exit 1
  fi
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$APT_CLANG"
  CLANGXX=$(find_clang) || { echo "$APT_CLANG installed, but no clang++ ${MIN_CLANG} or newer is on the PATH" >&2; exit 1; }
fi
echo "== building with $CLANGXX ($("$CLANGXX" -dumpversion)) in $BUILD_DIR"
bash scripts/build.sh "$BUILD_DIR" -DCMAKE_CXX_COMPILER="$(command -v "$CLANGXX")" "$@"
