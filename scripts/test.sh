#!/bin/sh
# Installs what is missing, builds, and runs every test: the unit tests and
# the end-to-end suites through ctest, then a short bounded fuzzing run.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j 2
if [ -x tests/fuzz/run.sh ]; then
  tests/fuzz/run.sh "${ZARBO_FUZZ_SECONDS:-30}"
fi
