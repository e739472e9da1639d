#!/bin/sh
# Builds a tree of its own with clang and sanitizers and runs the tests in
# it; any sanitizer report fails the run.
#
#   scripts/test-sanitized.sh address   AddressSanitizer with
#                                       UndefinedBehaviorSanitizer: unit
#                                       tests and end-to-end suites
#   scripts/test-sanitized.sh thread    ThreadSanitizer: unit tests
#
# The tree is build-<kind> (ZARBO_SANITIZE_BUILD_DIR overrides it). Reports
# go to files, so that one written by a server process that a suite started
# counts as well; they are printed at the end.
set -eu
kind=$1
cd "$(dirname "$0")/.."
build=${ZARBO_SANITIZE_BUILD_DIR:-build-$kind}

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -G Ninja -S . -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARBO_SANITIZE="$kind"
fi
case $kind in
  address) targets="zarbo zarbo_proto_py zarbo_tests grpc-test-server zarbo-analyze" ;;
  thread) targets="zarbo_tests" ;;
  *) echo "usage: $0 address|thread" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$(pwd)/tests/tsan.supp"
status=0
if [ "$kind" = address ]; then
  ASAN_OPTIONS="log_path=$reports/asan" \
    ctest --test-dir "$build" --output-on-failure -j 2 -E '^e2e$' || status=1
  # The interpreter and the tools the suites start keep memory until exit
  # on purpose: leaks are checked by the unit tests only.
  ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan" \
    ctest --test-dir "$build" --output-on-failure -R '^e2e$' || status=1
else
  ctest --test-dir "$build" --output-on-failure -j 2 -E '^e2e$' || status=1
fi

if [ -n "$(ls -A "$reports")" ]; then
  for f in "$reports"/*; do
    echo "==== $f"
    cat "$f"
  done
  echo "sanitizer reports: $(ls "$reports" | wc -l)" >&2
  status=1
fi
exit $status
