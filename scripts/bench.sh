#!/usr/bin/env bash
# Builds the benchmarks and runs them (all, or those whose program name matches $1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh build-bench -DNYVALO_BUILD_BENCH=ON
for exe in build-bench/bench/*; do
  [ -x "$exe" ] && [ -f "$exe" ] || continue
  case "$(basename "$exe")" in *${1:-}*) echo "== $(basename "$exe")"; "$exe" ;; esac
done
