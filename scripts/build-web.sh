#!/bin/sh
# Builds the web pages into ./www/build: npm dependencies exactly as locked
# (again only when the lock changed), then schema code generation, type
# check and bundle.
set -eu
cd "$(dirname "$0")/.."
if [ ! -f web/node_modules/.package-lock.json ] ||
   [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund)
fi
node web/build.mjs
