#!/usr/bin/env bash
# Installs the module and the pinned peers of bench_peer.py into a virtual environment of their
# own (never the shared site-packages; not used by install.sh or CI) and runs the comparison.
# Usage: bash bench/python/peer.sh [nyvalo|duckdb|lancedb ...]   (NYVALO_PEER_VENV: the venv)
set -euo pipefail
cd "$(dirname "$0")/../.."
venv="$(realpath -m "${NYVALO_PEER_VENV:-build-peer/venv}")"
repo="$PWD"
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv --system-site-packages "$venv"
fi
"$venv/bin/pip" install -q -r bench/python/requirements-peer.txt
"$venv/bin/pip" install -q --no-build-isolation .
cd "$(mktemp -d)"  # out of the source tree, so the installed module is the one imported
exec "$venv/bin/python" "$repo/bench/python/bench_peer.py" "$@"
