#!/bin/sh
# Installs what the beat-tracking evaluation needs beyond the build: the MIDI
# renderer and its General MIDI sound font, MIDI files from Python, speech
# for the negatives, and the anchor trackers. Idempotent.
set -eu

packages="fluidsynth fluid-soundfont-gm python3-mido espeak-ng sox python3-numpy aubio-tools python3-aubio"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
