#!/usr/bin/env bash
# The whole suite, from a fresh Debian 12 machine: installs what is needed,
# then builds and tests twice: with g++, and with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer (where the fuzz targets also run briefly);
# it also builds (without testing) the g++ Release build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)

# Run as root, the permission tests drop to an unprivileged user (nobody) in a
# child, which must be able to reach the build tree: a checkout inside a
# private folder (mode 0700, as mktemp -d makes) would refuse it for the
# wrong reason. Grant search (not read) permission on such folders above the
# checkout, and say so.
if [ "$(id -u)" -eq 0 ]; then
  dir=$here
  while [ "$dir" != "/" ]; do
    mode=$(stat -c %a "$dir")
    if [ $(( 0$mode & 1 )) -eq 0 ]; then
      echo "test.sh: letting other users pass through $dir (chmod o+x) for the permission tests"
      chmod o+x "$dir"
    fi
    dir=$(dirname "$dir")
  done
fi

run_suite() {
  local build=$1
  shift
  "$here/scripts/build.sh" "$build" "$@"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
}

run_suite "$here/build/gcc" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
# The Release build (-O3, where the benchmarks are measured) is built once,
# tests and benchmarks included, so that it keeps building clean; its tests
# are the same as those of the g++ build above and are not run again.
"$here/scripts/build.sh" "$here/build/gcc-release" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
run_suite "$here/build/clang-sanitize" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQZ_SANITIZE=ON
