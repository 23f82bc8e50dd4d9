#!/usr/bin/env bash
# Every row of the project's speed and memory table in one run: qzkeywords
# side by side with setfattr, getfattr, exiftool, plistutil, a C++ hello
# world, and the bare-C floors (a parallel walk, the designed tagging calls
# on one thread and on all cores), on trees of empty files made for the run
# in a temporary folder that is removed at the end. Prints ratios of
# interleaved medians, peak memory and system calls per file.
#
#   scripts/build.sh build/rel -DCMAKE_BUILD_TYPE=Release
#   bench/run-benchmarks.sh build/rel                  # 10k files (a few minutes)
#   bench/run-benchmarks.sh build/rel --sizes 10k,100k # also the memory per file row
#   bench/run-benchmarks.sh build/rel --full           # 10k, 100k and 1M files
#   bench/run-benchmarks.sh build/rel --smoke          # 1k files, one run: a check
#
# More options (--reps, --work-dir, --out FILE, --keep): --help. See
# bench/README.md for the rows.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/speed/run_benchmarks.py" "$@"
