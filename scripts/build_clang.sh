#!/usr/bin/env bash
# Builds the library, the module and the C++ tests with clang (16 or newer) in a build folder of
# its own, to keep the code free of what only g++ accepts. clang is installed from the Debian
# packages when none of version 16 or newer is found. CI does not run this (a cold clang build
# on top of the g++ ones would push its run past the time budget): it compiles every header with
# clang instead (scripts/check_clang.sh).
#   scripts/build_clang.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build-clang}
shift || true
source scripts/clang.sh

CLANGXX=${CLANGXX:-$(find_clang || true)}
if [ -z "$CLANGXX" ]; then
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "no clang++ ${MIN_CLANG} or newer found, and no apt-get to install one: set CLANGXX" >&2
    exit 1
  fi
  install_clang
  CLANGXX=$(find_clang) || { echo "clang installed, but no clang++ ${MIN_CLANG} or newer is on the PATH" >&2; exit 1; }
fi
echo "== building with $CLANGXX ($("$CLANGXX" -dumpversion)) in $BUILD_DIR"
bash scripts/build.sh "$BUILD_DIR" -DCMAKE_CXX_COMPILER="$(command -v "$CLANGXX")" "$@"
