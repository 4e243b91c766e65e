#!/usr/bin/env bash
# Configures and builds the C++ library, tests and (optionally) benchmarks in a build folder.
#   scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
shift || true
PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" -DNYVALO_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
