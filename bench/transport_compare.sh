#!/usr/bin/env bash
# The transport against the gRPC C++ anchor, side by side in one run, with
# the anchor folder's own load tools, ports and pinning (server on core 0,
# load on core 1). The transport is served by grpc-test-server, whose
# GetSessions answers a fixed Sessions message and whose --fanout mode
# streams one 16 ms spectral result to every viewer like the anchor does.
#
#   bench/transport_compare.sh <zarbo build dir> <anchor folder>
#
# Settings (environment): ROUNDS=1, PHASES="h2load fanout",
# UNARY_LEVELS, UNARY_SECONDS, FANOUT_STREAMS, FANOUT_SECONDS, FANOUT_WARMUP
# (see the anchor folder's bench_server.sh), BUILD_DIR (anchor binaries and
# results; a new temporary folder by default), PORT=9100, BEFORE (another
# grpc-test-server binary, e.g. of an earlier commit, measured in the same
# rounds as "before").
set -euo pipefail
zarbo_build=$(cd "${1:?zarbo build dir}" && pwd)
anchor=$(cd "${2:?anchor folder}" && pwd)
export BUILD_DIR="${BUILD_DIR:-$(mktemp -d)}"
export PORT="${PORT:-9100}"
export PHASES="${PHASES:-h2load fanout}"
export UNARY_SECONDS="${UNARY_SECONDS:-8}" UNARY_WARMUP="${UNARY_WARMUP:-2}"
export FANOUT_SECONDS="${FANOUT_SECONDS:-12}" FANOUT_WARMUP="${FANOUT_WARMUP:-4}"
rounds="${ROUNDS:-1}"
results="$BUILD_DIR/results/transport/results.jsonl"

"$anchor/scripts/build.sh" >/dev/null
labels="system cpp"
[ -n "${BEFORE:-}" ] && labels="before system cpp"
for r in $(seq 1 "$rounds"); do
  for label in $labels; do
    case $label in
      before) cmd="$BEFORE --port \$PORT --fanout" ;;
      system) cmd="$zarbo_build/bin/grpc-test-server --port \$PORT --fanout" ;;
      cpp) cmd="$BUILD_DIR/bin/anchor_server --port \$PORT --mode fanout --max-seconds 1800" ;;
    esac
    ROUND="$r" LABEL="$label" SERVER_CMD="$cmd" RESULTS="$results" \
      OUT="$BUILD_DIR/results/transport/$label" "$anchor/scripts/bench_server.sh"
  done
done
compare="--compare system cpp"
[ -n "${BEFORE:-}" ] && compare="$compare --compare before cpp --compare system before"
/usr/bin/python3 "$anchor/scripts/summarize.py" "$results" $compare
echo "raw results: $results"
