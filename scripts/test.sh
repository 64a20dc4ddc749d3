#!/usr/bin/env bash
# Installs what is missing, builds in build/, starts the servers the tests need,
# runs every test and exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

build_dir=${VARNDB_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release ${VARNDB_CMAKE_ARGS:-}
cmake --build "$build_dir"

ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
