#!/bin/sh
# Installs what is missing, builds, and runs every test: the unit tests and
# the end-to-end suites through ctest, a short bounded fuzzing run, then the
# same suites again in sanitizer trees (AddressSanitizer with
# UndefinedBehaviorSanitizer: unit tests and end-to-end suites;
# ThreadSanitizer: unit tests), where any report fails the run.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j 2
if [ -x tests/fuzz/run.sh ]; then
  tests/fuzz/run.sh "${ZARBO_FUZZ_SECONDS:-30}"
fi
scripts/test-sanitized.sh address
scripts/test-sanitized.sh thread
