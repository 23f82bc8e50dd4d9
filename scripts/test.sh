#!/usr/bin/env bash
# The whole suite, from a fresh Debian 12 machine: installs what is needed,
# then builds and tests twice: with g++, and with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer (where the fuzz targets also run briefly).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local build=$1
  shift
  "$here/scripts/build.sh" "$build" "$@"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
}

run_suite "$here/build/gcc" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
run_suite "$here/build/clang-sanitize" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQZ_SANITIZE=ON
