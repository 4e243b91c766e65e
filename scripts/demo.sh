#!/usr/bin/env bash
# Sets up the machine, installs the module and runs a short demo.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
bash scripts/install.sh
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
(cd /tmp && "$PYTHON" "$OLDPWD/examples/demo.py")
