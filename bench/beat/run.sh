#!/bin/sh
# The beat-tracking evaluation end to end: installs its packages, builds,
# makes the labelled sets and scores zarbo and the anchors on each. The
# tracker's constants were settled on the tuning set (seed 18); the
# held-out set (seed 1018, same generator) is only ever scored.
#   bench/beat/run.sh [DATA_DIR]
set -eu
cd "$(dirname "$0")/../.."
data="${1:-build/beat-dataset}"
bench/beat/install-deps.sh
scripts/build.sh
for entry in "tuning 18 $data" "held-out 1018 $data-heldout"; do
  # shellcheck disable=SC2086
  set -- $entry
  [ -f "$3/labels.json" ] || /usr/bin/python3 bench/beat/make_dataset.py "$3" --seed "$2"
  echo "## $1 set (seed $2)"
  /usr/bin/python3 bench/beat/evaluate.py "$3" --analyze build/bin/zarbo-analyze --jobs 2
done
