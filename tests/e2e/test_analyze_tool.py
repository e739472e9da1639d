"""zarbo-analyze on files it writes itself: what users run to see what a
recording does."""

import json
import math
import os
import struct
import subprocess
import wave

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("ZARBO_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
TOOL = os.path.join(BUILD, "bin", "zarbo-analyze")


def write_click_track(path, bpm=120.0, seconds=12.0, rate=44100):
    """Stereo 16-bit WAV: a decaying 125 Hz burst on every beat."""
    period = 60.0 * rate / bpm
    frames = bytearray()
    for t in range(int(seconds * rate)):
        since = math.fmod(t, period)
        v = 0.0
        if since < 0.05 * rate:
            v = 0.8 * math.exp(-since / (0.01 * rate)) * math.sin(2 * math.pi * 125.0 * since / rate)
        frames += struct.pack("<hh", int(v * 32767), int(-0.5 * v * 32767))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))
    return int(seconds * rate)


def run(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def click_track(tmp_path_factory):
    path = tmp_path_factory.mktemp("audio") / "clicks.wav"
    frames = write_click_track(path)
    return path, frames


class TestTempo:
    @pytest.mark.parametrize("rate", [44100, 48000])
    def test_click_track_reads_120_at_the_files_rate(self, tmp_path, rate):
        path = tmp_path / "clicks.wav"
        frames = write_click_track(path, rate=rate)
        r = run("--analyzer", "tempo", "--hop", rate, path)
        assert r.returncode == 0, r.stderr
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        assert len(lines) == frames // rate
        assert [x["sequence"] for x in lines] == list(range(len(lines)))
        assert all(x["window_size"] == 10 * rate for x in lines)
        # The window fills from the right: from two beats in it on, 120.
        assert all(x["bpm"] == 120 for x in lines), lines
        # The analyzer's own lines go to standard error, never among the JSON.
        guessed = [x for x in r.stderr.splitlines() if x.startswith("guessed")]
        assert guessed[-1] == "guessed 120 BPM"
        assert len(guessed) == sum("bpm" in x for x in lines)

    def test_silence_is_no_tempo(self, tmp_path):
        path = tmp_path / "silence.wav"
        with wave.open(str(path), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(44100)
            w.writeframes(bytes(2 * 44100 * 11))
        r = run("--analyzer=tempo", "--hop=44100", path)
        assert r.returncode == 0, r.stderr
        assert {json.loads(x).get("error") for x in r.stdout.splitlines()} == {
            "did not find sufficient matches"}


class TestSpectral:
    def test_default_hop_lines(self, click_track):
        path, frames = click_track
        r = run(path)
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""
        lines = r.stdout.splitlines()
        assert len(lines) == frames // 705  # a final partial hop is not analysed
        first = json.loads(lines[0])
        assert set(first) == {"sequence", "window_size", "time", "volume", "values"}
        assert first["sequence"] == 0 and first["window_size"] == 2048
        # Where each window's newest frame ends in the file.
        times = [json.loads(x)["time"] for x in lines]
        assert times == pytest.approx([(i + 1) * 705 / 44100 for i in range(len(lines))], abs=1e-6)
        for line in lines[::50]:
            x = json.loads(line)
            assert len(x["values"]) == 24
            assert 0 <= x["volume"] <= 0.8
            assert all(0 <= v < 1.1 for v in x["values"])
        assert 0.5 < max(json.loads(x)["volume"] for x in lines) <= 0.8

    def test_large_hop_skips_frames(self, click_track):
        path, frames = click_track
        r = run("--hop", 5000, path)
        assert r.returncode == 0
        assert len(r.stdout.splitlines()) == frames // 5000


class TestBadInput:
    def test_missing_and_unreadable_files(self, tmp_path):
        junk = tmp_path / "junk.wav"
        junk.write_bytes(b"not audio at all" * 10)
        for path in (tmp_path / "missing.wav", junk):
            r = run(path)
            assert r.returncode == 1
            assert r.stdout == ""
            assert len(r.stderr.splitlines()) == 1
            assert str(path) in r.stderr

    @pytest.mark.parametrize("args", [["--analyzer", "loudness", "x.wav"], ["--hop", "0", "x.wav"],
                                      ["--hop", "-5", "x.wav"], ["--bogus", "x.wav"], []])
    def test_bad_arguments(self, args):
        r = run(*args)
        assert r.returncode == 2
        assert r.stdout == ""
        assert "usage: zarbo-analyze" in r.stderr


@pytest.mark.parametrize("analyzer", ["spectral", "beat"])
def test_two_fresh_runs_give_the_same_bytes(click_track, analyzer):
    # No FFT algorithm is chosen by timing at start, so no run rounds
    # differently from another.
    path, _ = click_track
    first, second = (run("--analyzer", analyzer, path) for _ in range(2))
    assert first.returncode == 0, first.stderr
    assert first.stdout and first.stdout == second.stdout
