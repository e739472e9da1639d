#!/bin/sh
# Configures (once) and builds zarbo into ./build with every available core,
# then the web pages into ./www/build.
set -eu
cd "$(dirname "$0")/.."
if [ ! -f build/build.ninja ]; then
  cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build -j "$(nproc)"

scripts/build-web.sh
