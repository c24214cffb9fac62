#!/usr/bin/env bash
# Installs what is missing, builds, and starts slotfit on a scratch copy of
# the bundled sample stores, so the samples in the repository never change.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${SLOTFIT_JOBS:-$(nproc)}" --target slotfit
rm -rf scratch/stores
mkdir -p scratch
cp -r examples/stores scratch/stores
exec build/slotfit scratch/stores
