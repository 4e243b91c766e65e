#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian -dev packages and PyPI packages.
# Safe to run again: it does nothing when everything is already there.
set -euo pipefail

PYTHON=${PYTHON:-python3}
# A system Python that marks itself externally managed still takes our pinned packages.
export PIP_BREAK_SYSTEM_PACKAGES=1
PYARROW_VERSION=26.0.1

DEB_PACKAGES=(g++ make ccache libgtest-dev libgmock-dev libbenchmark-dev libtbb-dev libyaml-cpp-dev pkg-config)
missing=()
for pkg in "${DEB_PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# clang 16 or newer, with which scripts/check_clang.sh compiles every header; where Debian offers
# none, the check is skipped rather than the install failed.
source "$(dirname "$0")/clang.sh"
if [ -z "$(find_clang || true)" ]; then
  install_clang || echo "headers will not be compiled with clang" >&2
fi

# PyPI packages, pinned where the build depends on the exact binary (pyarrow's C++ libraries).
PIP_PACKAGES=("pyarrow==${PYARROW_VERSION}" "scikit-build-core>=0.10" "cmake>=3.26" "ninja" "pytest" "numpy")
if ! "$PYTHON" - "$PYARROW_VERSION" <<'PY' >/dev/null 2>&1
import sys, importlib.metadata as md
want = sys.argv[1]
assert md.version("pyarrow") == want
for name in ("scikit-build-core", "cmake", "ninja", "pytest", "numpy"):
    md.version(name)
PY
then
  "$PYTHON" -m pip install -q --disable-pip-version-check "${PIP_PACKAGES[@]}"
fi
