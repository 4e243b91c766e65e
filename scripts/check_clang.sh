#!/usr/bin/env bash
# Compiles every header of src/ on its own with clang (syntax only, in parallel), so that code only
# g++ accepts fails here rather than in a later clang build (scripts/build_clang.sh). Does nothing
# when no clang++ 16 or newer is on the PATH (scripts/install.sh installs one where it can).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}
source scripts/clang.sh

CLANGXX=${CLANGXX:-$(find_clang || true)}
if [ -z "$CLANGXX" ]; then
  echo "no clang++ ${MIN_CLANG} or newer on the PATH: headers not compiled with clang"
  exit 0
fi
PYARROW_INCLUDE=$("$PYTHON" -c "import pyarrow; print(pyarrow.get_include())")
PYTHON_INCLUDE=$("$PYTHON" -c "import sysconfig; print(sysconfig.get_paths()['include'])")
# The flags of the clang build (CMakeLists.txt), third-party headers kept quiet.
FLAGS=(-std=c++2b -fsyntax-only -x c++ -Wno-pragma-once-outside-header -D_GLIBCXX_USE_CXX11_ABI=1
       -Isrc -isystem "$PYARROW_INCLUDE" -isystem "$PYTHON_INCLUDE")
if [ "$("$CLANGXX" -dumpversion | cut -d. -f1)" -lt 19 ]; then
  FLAGS+=(-U__cpp_concepts -D__cpp_concepts=202002L)
fi
echo "== compiling the headers of src/ with $CLANGXX ($("$CLANGXX" -dumpversion))"
find src -name '*.h' -print0 | sort -z | xargs -0 -n 1 -P "$JOBS" "$CLANGXX" "${FLAGS[@]}"
