#!/usr/bin/env bash
# Configures and builds vorda. BUILD_DIR (default build), VORDA_SANITIZE=1 and
# VORDA_BUILD_TESTS=OFF (the three programs only) select the build;
# BUILD_TARGETS (names separated by spaces) builds only those targets.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
extra=()
# The sanitizer build runs the tests only; the benchmarks are measured in the normal build.
if [ "${VORDA_SANITIZE:-0}" = "1" ]; then extra+=(-DVORDA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVORDA_BUILD_BENCH=OFF); fi
if [ "${VORDA_BUILD_TESTS:-ON}" = "OFF" ]; then extra+=(-DVORDA_BUILD_TESTS=OFF); fi
# A compiler cache, when the machine has one, shares objects between build folders.
if command -v ccache >/dev/null 2>&1; then extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S "$here" -B "$build_dir" -G Ninja "${extra[@]}" >/dev/null
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
