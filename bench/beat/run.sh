#!/bin/sh
# The beat-tracking evaluation end to end: installs its packages, builds,
# makes the labelled set (seed 18) and scores zarbo and the anchors on it.
#   bench/beat/run.sh [DATA_DIR]
set -eu
cd "$(dirname "$0")/../.."
data="${1:-build/beat-dataset}"
bench/beat/install-deps.sh
scripts/build.sh
[ -f "$data/labels.json" ] || /usr/bin/python3 bench/beat/make_dataset.py "$data" --seed 18
/usr/bin/python3 bench/beat/evaluate.py "$data" --analyze build/bin/zarbo-analyze --jobs 2
