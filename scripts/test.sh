#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test (back end, front end, window) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" "$@"
