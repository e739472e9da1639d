#!/bin/sh
# Builds every libFuzzer target with clang and runs each one for a bounded
# time on its seed corpus. Any crash, leak or sanitizer report fails the run.
#
#   tests/fuzz/run.sh [seconds per target, default 30] [target...]
#
# With no target named, every tests/fuzz/*.cpp is built and run.
#
# ZARBO_FUZZ_BUILD_DIR chooses the build folder (default build-fuzz).
# Inputs found along the way are kept in tests/fuzz/corpus-work/<target>,
# so later runs start from them; the checked-in seeds are never written.
set -eu
seconds=${1:-30}
if [ $# -gt 0 ]; then shift; fi
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZARBO_FUZZ_BUILD_DIR:-$src/build-fuzz}

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -G Ninja -S "$src" -B "$build" -DZARBO_FUZZ=ON
fi
targets=$*
if [ -z "$targets" ]; then
  for f in "$src"/tests/fuzz/*.cpp; do
    targets="$targets $(basename "$f" .cpp)"
  done
fi
ninja -C "$build" -j2 $targets

for t in $targets; do
  seeds=$src/tests/fuzz/corpus/${t%_fuzz}
  work=$src/tests/fuzz/corpus-work/$t
  mkdir -p "$work" "$seeds"
  echo "fuzzing $t for $seconds s"
  "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/$t-" \
    "$work" "$seeds"
done
