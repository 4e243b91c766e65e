#!/usr/bin/env bash
# Sets up the machine and runs every test: the C++ tests (plain and under ASan/UBSan) and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}

bash scripts/install.sh

# Compilation cache shared by the three builds below and kept between runs in the home folder;
# paths are made relative to the checkout so another clone of the same code hits the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

echo "== Layer order of includes"
"$PYTHON" scripts/check_layers.py
bash scripts/check_clang.sh

echo "== C++ tests (release; the benchmarks are compiled too, not run, so they cannot rot)"
bash scripts/build.sh build -DNYVALO_BUILD_BENCH=ON
ctest --test-dir build --output-on-failure -j "$JOBS"

echo "== C++ tests (address and undefined-behaviour sanitizers)"
BUILD_TYPE=Debug bash scripts/build.sh build-asan -DNYVALO_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS"

echo "== Python tests"
# The wheel is built in the Release tree above with the same settings, so nothing compiles again.
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation -C build-dir=build \
  -C cmake.define.NYVALO_BUILD_TESTS=ON -C cmake.define.NYVALO_BUILD_BENCH=ON .
set +e
(cd tests/python && "$PYTHON" -m pytest -q)
rc=$?
set -e
# pytest exits 5 when it collects no test: that is not a failure.
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then exit $rc; fi
