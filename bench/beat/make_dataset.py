#!/usr/bin/python3
"""Builds the labelled beat-tracking evaluation set, deterministically from a
seed: music rendered from generated MIDI (several styles, 60-200 BPM, some
with a tempo change), synthetic drum loops, and negatives without a beat
(speech, noise, silence, steady tones).

    bench/beat/make_dataset.py OUT_DIR [--seed N]

Writes OUT_DIR/<name>.wav (44.1 kHz, 16-bit; sox runs in its repeatable
mode, so its dither is the same every run) and OUT_DIR/labels.json, which
holds for each clip its kind ("music" or "negative"), style, and for music
the tempo map as [[start_seconds, bpm], ...] and the beat times in seconds.
Needs fluidsynth with the General MIDI sound font, python3-mido, espeak-ng
and sox (bench/beat/install-deps.sh).
"""
import argparse
import json
import math
import os
import random
import subprocess
import tempfile
import wave

import mido
import numpy as np

RATE = 44100
TICKS = 480  # per beat
SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
MUSIC_SECONDS = 20.0

KICK, SNARE, CLAP, RIM = 36, 38, 39, 37
HAT, PEDAL_HAT, OPEN_HAT, RIDE, CRASH = 42, 44, 46, 51, 49


class Song:
    """Notes on a beat grid: (beat, channel, note, velocity, length_beats)."""

    def __init__(self):
        self.notes = []
        self.programs = {}

    def add(self, beat, channel, note, velocity, length=0.25):
        self.notes.append((beat, channel, note, max(1, min(127, int(velocity))), length))


def chord_roots(rng, bars):
    progression = rng.choice([[0, 5, 7, 5], [0, 9, 5, 7], [0, 7, 9, 5], [0, 3, 5, 7]])
    key = rng.randrange(40, 48)
    return [key + progression[b % 4] for b in range(bars)]


def triad(root, minor):
    return [root + 12, root + 15 if minor else root + 16, root + 19]


def style_four_on_the_floor(song, rng, bars, bpm):
    roots = chord_roots(rng, bars)
    song.programs = {0: 38, 1: 81}  # synth bass, saw lead pad
    for bar in range(bars):
        b0 = bar * 4
        for beat in range(4):
            song.add(b0 + beat, 9, KICK, 118)
            song.add(b0 + beat + 0.5, 9, OPEN_HAT if bpm < 150 else HAT, 70)
            song.add(b0 + beat + 0.5, 0, roots[bar], 95, 0.4)
        song.add(b0 + 1, 9, CLAP, 100)
        song.add(b0 + 3, 9, CLAP, 100)
        for n in triad(roots[bar], False):
            song.add(b0, 1, n, 60, 3.8)


def style_backbeat(song, rng, bars, bpm):
    roots = chord_roots(rng, bars)
    song.programs = {0: 33, 1: 29}  # fingered bass, overdriven guitar
    sub = 0.5 if bpm <= 150 else 1.0
    for bar in range(bars):
        b0 = bar * 4
        song.add(b0, 9, KICK, 115)
        song.add(b0 + 2, 9, KICK, 110)
        if rng.random() < 0.5:
            song.add(b0 + 2.5, 9, KICK, 95)
        song.add(b0 + 1, 9, SNARE, 112)
        song.add(b0 + 3, 9, SNARE, 112)
        t = 0.0
        while t < 4:
            song.add(b0 + t, 9, HAT, 80 if t == int(t) else 62)
            t += sub
        for beat in range(4):
            song.add(b0 + beat, 0, roots[bar], 100, 0.9)
        for beat in (0, 2):
            for n in triad(roots[bar], False)[:2]:
                song.add(b0 + beat, 1, n, 75, 1.8)
    song.add(0, 9, CRASH, 100)


def style_swing(song, rng, bars, bpm):
    roots = chord_roots(rng, bars)
    song.programs = {0: 32, 1: 0}  # acoustic bass, piano
    late = 2.0 / 3.0
    for bar in range(bars):
        b0 = bar * 4
        for beat in range(4):
            song.add(b0 + beat, 9, RIDE, 88 if beat % 2 else 78)
            if beat % 2 == 1:
                song.add(b0 + beat + late, 9, RIDE, 64)
                song.add(b0 + beat, 9, PEDAL_HAT, 72)
            walk = [0, 4, 7, 9][beat] if rng.random() < 0.7 else [0, 2, 4, 5][beat]
            song.add(b0 + beat, 0, roots[bar] + walk, 92, 0.9)
        for at in rng.choice([[0, 2 + late], [1 + late, 3], [0, 1 + late, 3 + late]]):
            for n in triad(roots[bar] + 12, True):
                song.add(b0 + at, 1, n, 62, 0.3)


def style_syncopated(song, rng, bars, bpm):
    roots = chord_roots(rng, bars)
    song.programs = {0: 36, 1: 4}  # slap bass, electric piano
    sub = 0.25 if bpm <= 115 else 0.5
    for bar in range(bars):
        b0 = bar * 4
        for at in (0, 1.75, 2.5):
            song.add(b0 + at, 9, KICK, 112)
        song.add(b0 + 1, 9, SNARE, 115)
        song.add(b0 + 3, 9, SNARE, 115)
        if sub == 0.25:
            for at in (1.75, 3.25):
                song.add(b0 + at, 9, SNARE, 40)  # ghost notes
        t = 0.0
        while t < 4:
            song.add(b0 + t, 9, HAT, 78 if t == int(t) else 55)
            t += sub
        for at, step in ((0, 0), (0.75, 0), (1.5, 12), (2.5, 7), (3.5, 10)):
            song.add(b0 + at, 0, roots[bar] + step, 100, 0.2)
        for at in (0.5, 2.25):
            for n in triad(roots[bar] + 12, True):
                song.add(b0 + at, 1, n, 70, 0.2)


def style_sparse(song, rng, bars, bpm):
    roots = chord_roots(rng, bars)
    song.programs = {0: 0, 1: 0, 2: 48}  # piano left and right hand, strings
    for bar in range(bars):
        b0 = bar * 4
        song.add(b0, 0, roots[bar], 92, 1.9)
        song.add(b0 + 2, 0, roots[bar] + 7, 80, 1.9)
        for beat in range(4):
            chord = triad(roots[bar] + 12, False)
            if beat == 0 or rng.random() < 0.75:
                for n in chord:
                    song.add(b0 + beat, 1, n, 72 if beat else 84, 0.8)
        if bar % 2 == 0:
            song.add(b0, 2, roots[bar] + 24, 50, 7.5)


STYLES = {
    "four_on_the_floor": style_four_on_the_floor,
    "backbeat": style_backbeat,
    "swing": style_swing,
    "syncopated": style_syncopated,
    "sparse": style_sparse,
}


def tempo_at_beat(segments, beat):
    """segments: [(start_beat, bpm)] ascending."""
    bpm = segments[0][1]
    for start, b in segments:
        if beat >= start:
            bpm = b
    return bpm


def beat_times(segments, beats):
    times, t = [], 0.0
    for i in range(beats):
        times.append(t)
        t += 60.0 / tempo_at_beat(segments, i)
    return times


def write_midi(song, segments, path):
    mid = mido.MidiFile(ticks_per_beat=TICKS)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    events = []
    for start, bpm in segments:
        events.append((int(round(start * TICKS)), 0, mido.MetaMessage("set_tempo", tempo=mido.bpm2tempo(bpm))))
    for ch, prog in song.programs.items():
        events.append((0, 1, mido.Message("program_change", channel=ch, program=prog)))
    for beat, ch, note, vel, length in song.notes:
        on = int(round(beat * TICKS))
        off = on + max(1, int(round(length * TICKS)))
        events.append((on, 3, mido.Message("note_on", channel=ch, note=note, velocity=vel)))
        events.append((off, 2, mido.Message("note_off", channel=ch, note=note, velocity=0)))
    events.sort(key=lambda e: (e[0], e[1]))
    now = 0
    for tick, _, msg in events:
        track.append(msg.copy(time=tick - now))
        now = tick
    mid.save(path)


def render(midi_path, wav_path, seconds):
    raw = wav_path + ".raw.wav"
    subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.5", "-r", str(RATE), "-F", raw,
                    SOUND_FONT, midi_path], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["sox", "-q", "-R", raw, "-b", "16", "-r", str(RATE), wav_path,
                    "trim", "0", f"{seconds}", "norm", "-3"], check=True)
    os.remove(raw)


def save(path, samples):
    samples = np.clip(samples, -1.0, 1.0)
    data = (samples * 32767.0).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data.tobytes())


def music_clip(out, name, style, rng, segments_bpm, change_at=None):
    """segments_bpm: one bpm, or (bpm_a, bpm_b) changing at beat change_at."""
    song = Song()
    if isinstance(segments_bpm, tuple):
        segments = [(0, segments_bpm[0]), (change_at, segments_bpm[1])]
    else:
        segments = [(0, segments_bpm)]
    fastest = max(b for _, b in segments)
    bars = int(math.ceil(MUSIC_SECONDS * fastest / 60.0 / 4.0)) + 1
    STYLES[style](song, rng, bars, segments[0][1])
    times = [t for t in beat_times(segments, bars * 4) if t < MUSIC_SECONDS]
    with tempfile.TemporaryDirectory() as tmp:
        mid = os.path.join(tmp, "song.mid")
        write_midi(song, segments, mid)
        render(mid, os.path.join(out, name + ".wav"), MUSIC_SECONDS)
    tempo_map = [[times[int(start)] if int(start) < len(times) else MUSIC_SECONDS, bpm]
                 for start, bpm in segments]
    return {"kind": "music", "style": style, "tempo_map": tempo_map, "beats": times}


def drum_voice(kind, rng):
    n = int(0.25 * RATE)
    t = np.arange(n) / RATE
    if kind == "kick":
        f = 50 + 90 * np.exp(-t * 30)
        return np.sin(2 * np.pi * np.cumsum(f) / RATE) * np.exp(-t * 12)
    noise = np.array([rng.uniform(-1, 1) for _ in range(n)])
    if kind == "snare":
        return 0.6 * noise * np.exp(-t * 22) + 0.4 * np.sin(2 * np.pi * 190 * t) * np.exp(-t * 30)
    hat = np.diff(noise, prepend=0.0)  # brightened noise
    return 0.35 * hat * np.exp(-t * 60)


def drum_loop_clip(out, name, rng, bpm):
    voices = {k: drum_voice(k, rng) for k in ("kick", "snare", "hat")}
    pattern = rng.choice([
        {"kick": [0, 2], "snare": [1, 3], "hat": [i / 2 for i in range(8)]},
        {"kick": [0, 1, 2, 3], "snare": [1, 3], "hat": [i + 0.5 for i in range(4)]},
        {"kick": [0, 0.75, 2.5], "snare": [1, 3], "hat": [i / 4 for i in range(16)]},
        {"kick": [0, 2.5], "snare": [1, 3], "hat": [0, 1, 2, 3]},
    ])
    if bpm > 140:
        pattern = dict(pattern, hat=[h for h in pattern["hat"] if h * 2 == int(h * 2)])
    total = int(MUSIC_SECONDS * RATE)
    signal = np.zeros(total + RATE)
    beat_s = 60.0 / bpm
    bars = int(MUSIC_SECONDS / (4 * beat_s)) + 1
    for bar in range(bars):
        for kind, at in pattern.items():
            gain = {"kick": 0.9, "snare": 0.6, "hat": 0.3}[kind]
            for pos in at:
                start = int(round((bar * 4 + pos) * beat_s * RATE))
                if start >= total:
                    continue
                v = voices[kind]
                signal[start:start + len(v)] += gain * v * rng.uniform(0.85, 1.0)
    times = [i * beat_s for i in range(bars * 4) if i * beat_s < MUSIC_SECONDS]
    save(os.path.join(out, name + ".wav"), 0.7 * signal[:total] / np.max(np.abs(signal)))
    return {"kind": "music", "style": "drum_loop", "tempo_map": [[0.0, bpm]], "beats": times}


SENTENCES = [
    "The quick brown fox jumps over the lazy dog, and then it rests for a while in the shade.",
    "Please remember to bring the blue folder to the meeting on Thursday afternoon.",
    "Weather today will be mostly cloudy, with a chance of light rain in the evening hours.",
    "In the beginning there was only the sound of the sea, slow and patient against the rocks.",
    "Numbers one, two, three, four and five are read aloud as the train pulls into the station.",
]


def speech_clip(out, name, rng, seconds):
    voice = rng.choice(["en", "en-us", "en+f3", "en+m3", "en-gb"])
    speed = rng.randrange(140, 190)
    text = " ".join(rng.sample(SENTENCES, len(SENTENCES)))
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", raw, text], check=True)
        subprocess.run(["sox", "-q", "-R", raw, "-r", str(RATE), "-b", "16", os.path.join(out, name + ".wav"),
                        "trim", "0", str(seconds), "norm", "-3"], check=True)
    return {"kind": "negative", "style": "speech"}


def negative_clip(out, name, rng, style, seconds):
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    nprng = np.random.default_rng(rng.randrange(1 << 30))
    if style == "white_noise":
        x = 0.3 * nprng.standard_normal(n)
    elif style == "pink_noise":
        w = nprng.standard_normal(n)
        spectrum = np.fft.rfft(w)
        f = np.arange(len(spectrum))
        spectrum[1:] /= np.sqrt(f[1:])
        x = np.fft.irfft(spectrum, n)
        x = 0.3 * x / np.std(x)
    elif style == "silence":
        x = np.zeros(n)
    elif style == "tone":
        hz = rng.choice([220.0, 440.0, 1000.0])
        x = 0.5 * np.sin(2 * np.pi * hz * t)
    elif style == "chord":
        x = sum(0.2 * np.sin(2 * np.pi * hz * t) for hz in (261.63, 329.63, 392.0))
    else:
        raise ValueError(style)
    save(os.path.join(out, name + ".wav"), x)
    return {"kind": "negative", "style": style}


def log_uniform(rng, lo, hi):
    return round(math.exp(rng.uniform(math.log(lo), math.log(hi))), 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=18)
    ap.add_argument("--per-style", type=int, default=8)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(args.seed)
    labels = {}

    # Each style spans 60-200 BPM: one tempo drawn in each of its equal
    # log-spaced strata.
    edges = [60.0 * (200.0 / 60.0) ** (i / args.per_style) for i in range(args.per_style + 1)]
    for style in STYLES:
        for i in range(args.per_style):
            bpm = log_uniform(rng, edges[i], edges[i + 1])
            name = f"{style}_{i:02d}_{bpm:g}"
            labels[name] = music_clip(args.out, name, style, rng, bpm)
    for i in range(6):
        style = rng.choice(["four_on_the_floor", "backbeat", "syncopated", "swing"])
        a = log_uniform(rng, 70, 170)
        b = round(a * rng.choice([0.8, 0.88, 1.12, 1.25]), 1)
        name = f"change_{style}_{i:02d}_{a:g}_to_{b:g}"
        labels[name] = music_clip(args.out, name, style, rng, (a, b), change_at=int(10 * a / 60))
    for i in range(10):
        bpm = log_uniform(rng, 60, 200)
        name = f"drum_loop_{i:02d}_{bpm:g}"
        labels[name] = drum_loop_clip(args.out, name, rng, bpm)
    for i in range(4):
        labels[f"speech_{i:02d}"] = speech_clip(args.out, f"speech_{i:02d}", rng, 20)
    for style in ("white_noise", "pink_noise", "silence", "tone", "tone", "chord"):
        i = sum(1 for k in labels if k.startswith(style))
        name = f"{style}_{i:02d}"
        labels[name] = negative_clip(args.out, name, rng, style, 20)

    with open(os.path.join(args.out, "labels.json"), "w") as f:
        json.dump({"seed": args.seed, "rate": RATE, "clips": labels}, f, indent=1, sort_keys=True)
    print(f"{len(labels)} clips in {args.out}")


if __name__ == "__main__":
    main()
