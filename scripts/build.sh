#!/bin/sh
# Configures (once) and builds zarbo into ./build with every available core,
# then the web pages into ./www/build.
set -eu
cd "$(dirname "$0")/.."
if [ ! -f build/build.ninja ]; then
  cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build -j "$(nproc)"

# The pages: npm dependencies exactly as locked (again only when the lock
# changed), then schema code generation, type check and bundle.
if [ ! -f web/node_modules/.package-lock.json ] ||
   [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund)
fi
node web/build.mjs
