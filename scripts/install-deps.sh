#!/bin/sh
# Installs the Debian packages that building, running and testing zarbo need,
# and any packages named as arguments (a benchmark's own needs).
# Idempotent: does nothing when every package is already present.
set -eu

packages="
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libnghttp2-dev libprotobuf-dev protobuf-compiler grpc-proto
  pybind11-dev python3-dev libexpected-dev libfmt-dev
  libasound2-dev libfftw3-dev libsndfile1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-grpcio python3-protobuf python3-h2 python3-numpy python3-qrcode gdb
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils sox
  ola
  clang libclang-rt-14-dev
  chromium
  python3-venv python3-pip python3-setuptools python3-wheel python3-build mypy
  dpkg-dev file lintian help2man
  nats-server libnats-dev haproxy
  $*
"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

# Node.js builds the web pages and drives the browser tests; any install
# that provides both node and npm will do.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing="$missing nodejs npm"
fi

if [ -z "$missing" ]; then
  exit 0
fi

echo "installing:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
