#!/bin/sh
# Installs what is missing, builds, and runs the server in the foreground.
# Extra arguments go to the launcher (see tools/zarbo-serve --help).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec tools/zarbo-serve "$@"
