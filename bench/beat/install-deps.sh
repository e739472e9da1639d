#!/bin/sh
# Installs what the beat-tracking evaluation needs beyond the build: the MIDI
# renderer and its General MIDI sound font, MIDI files from Python, speech
# for the negatives, and the anchor trackers. Idempotent.
set -eu
cd "$(dirname "$0")/../.."
exec scripts/install-deps.sh fluidsynth fluid-soundfont-gm python3-mido espeak-ng \
  sox python3-numpy aubio-tools python3-aubio
