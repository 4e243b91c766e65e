#!/usr/bin/env bash
# Sets up the machine, installs the module and runs the demo (examples/demo.py): a few hundred
# passages go into a database in a temporary folder and are searched by BM25, dense and hybrid
# search and grouped by SQL. Arguments go to the demo (--keep DIR keeps the database in DIR).
set -euo pipefail
CALLER=$PWD
cd "$(dirname "$0")/.."
ROOT=$PWD
PYTHON=${PYTHON:-python3}
bash scripts/install.sh
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
# From the caller's folder: the installed module is the one imported, and --keep DIR means
# the folder the caller named.
cd "$CALLER"
exec "$PYTHON" "$ROOT/examples/demo.py" "$@"
