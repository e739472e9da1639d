"""A private PulseAudio daemon that stands in for a sound card.

The daemon has three null sinks, `feed`, `play` and `feed2` (44100 Hz,
stereo, float),
and listens on a unix socket in a temporary folder with anonymous access.
An ALSA configuration file makes the "default" PCM capture from
`feed.monitor` and play into `play`, so a server started with `env` records
whatever a test plays into `feed` and plays into `play`, where the test can
record it from `play.monitor`; the PCM "second" captures from
`feed2.monitor`. This drives the real libasound code path with
no sound card.

Use the `pulse` fixture (import it into the test module:
`from support.pulse import pulse  # noqa: F401`), start the server with
`pulse.env`, then `pulse.play(...)` and `pulse.record(...)`. Samples are
interleaved stereo float lists or `array('f')`; `tone`, `silence` and
`clicks` build common signals.
"""
import array
import math
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from support.sanitizer import without_preload

RATE = 44100
CHANNELS = 2
_FORMAT = ["--raw", "--format=float32le", f"--rate={RATE}", f"--channels={CHANNELS}"]


def _dying_with_parent(cmd):
    """`cmd`, ended with SIGTERM when the test run ends (parent-death
    signal), so that a crashed run leaves no daemons behind. setpriv sets
    the signal and then runs `cmd`: Python code between fork and exec (a
    preexec_fn) can deadlock in the child of a threaded process, on an
    allocator lock another thread held at the fork."""
    return ["setpriv", "--pdeathsig", "TERM", "--"] + cmd if shutil.which("setpriv") else cmd


def tone(hz, seconds, amplitude=0.5):
    """A sine on both channels."""
    out = array.array("f", bytes(4 * CHANNELS * int(seconds * RATE)))
    for i in range(int(seconds * RATE)):
        v = amplitude * math.sin(2 * math.pi * hz * i / RATE)
        out[2 * i] = v
        out[2 * i + 1] = v
    return out


def silence(seconds):
    return array.array("f", bytes(4 * CHANNELS * int(seconds * RATE)))


def clicks(bpm, seconds, amplitude=0.9, click_ms=10, hz=1000.0):
    """A click track: a short decaying tone burst on every beat."""
    out = silence(seconds)
    beat = 60.0 / bpm
    click = int(click_ms / 1000 * RATE)
    t = 0.0
    while t < seconds:
        start = int(t * RATE)
        for k in range(click):
            if start + k >= len(out) // 2:
                break
            env = amplitude * (1.0 - k / click)
            v = env * math.sin(2 * math.pi * hz * k / RATE)
            out[2 * (start + k)] = v
            out[2 * (start + k) + 1] = v
        t += beat
    return out


class Recording:
    """parec reading `play.monitor` until stop()."""

    def __init__(self, env):
        self._proc = subprocess.Popen(
            _dying_with_parent(["parec", "--device=play.monitor", "--latency-msec=20"] + _FORMAT),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self._chunks = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = self._proc.stdout.read1(65536)
            if not chunk:
                return
            self._chunks.append(chunk)

    def stop(self):
        """Ends the recording; the interleaved stereo samples recorded."""
        self._proc.send_signal(signal.SIGINT)
        try:
            self._proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._reader.join(timeout=5)
        data = b"".join(self._chunks)
        return array.array("f", data[: len(data) // 4 * 4])


class Playback:
    """pacat playing samples into a sink; wait() returns once played."""

    def __init__(self, env, samples, sink="feed"):
        self._proc = subprocess.Popen(
            _dying_with_parent(
                ["pacat", "--playback", f"--device={sink}", "--latency-msec=50"] + _FORMAT),
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, env=env)
        data = samples.tobytes() if hasattr(samples, "tobytes") else \
            array.array("f", samples).tobytes()
        self._writer = threading.Thread(target=self._write, args=(data,), daemon=True)
        self._writer.start()

    def _write(self, data):
        try:
            self._proc.stdin.write(data)
            self._proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    def wait(self, timeout=None):
        self._writer.join(timeout)
        return self._proc.wait(timeout)

    def stop(self):
        if self._proc.poll() is None:
            self._proc.kill()
        self._proc.wait()


class PulseDaemon:
    """The daemon, its ALSA configuration and the environment to use it."""

    def __init__(self, root=None):
        self.root = root or tempfile.mkdtemp(prefix="zarbo-pulse-")
        self.socket = os.path.join(self.root, "native")
        self._procs = []
        self._write_files()
        self.env = dict(os.environ)
        self.env.update({
            "ALSA_CONFIG_PATH": os.path.join(self.root, "asound.conf"),
            "PULSE_SERVER": "unix:" + self.socket,
            # A client using shared memory can deadlock inside libpulse
            # when the daemon dies; copying through the socket cannot.
            "PULSE_CLIENTCONFIG": os.path.join(self.root, "client.conf"),
        })
        # For the daemon and its command-line tools; `env` is for our server.
        self.tool_env = without_preload(self.env)

    def _write_files(self):
        for d in ("home", "runtime"):
            os.makedirs(os.path.join(self.root, d), mode=0o700, exist_ok=True)
        sink = f"rate={RATE} channels={CHANNELS} format=float32le"
        with open(os.path.join(self.root, "default.pa"), "w") as f:
            f.write("load-module module-native-protocol-unix auth-anonymous=1 "
                    f"socket={self.socket}\n"
                    f"load-module module-null-sink sink_name=feed {sink}\n"
                    f"load-module module-null-sink sink_name=play {sink}\n"
                    f"load-module module-null-sink sink_name=feed2 {sink}\n")
        server = f'"unix:{self.socket}"'
        with open(os.path.join(self.root, "asound.conf"), "w") as f:
            f.write("pcm.default {\n  type asym\n"
                    f'  capture.pcm {{ type pulse server {server} device "feed.monitor" }}\n'
                    f'  playback.pcm {{ type pulse server {server} device "play" }}\n'
                    '  hint { show on description "private test device" }\n}\n'
                    # A second capture device, to show that choosing one
                    # opens it and not the default.
                    f'pcm.second {{ type pulse server {server} device "feed2.monitor"\n'
                    '  hint { show on description "second test capture device" }\n}\n'
                    f"ctl.default {{ type pulse server {server} }}\n")
        with open(os.path.join(self.root, "client.conf"), "w") as f:
            f.write("autospawn = no\nenable-shm = no\nenable-memfd = no\n")

    def start(self, timeout=10.0):
        if shutil.which("pulseaudio") is None:
            pytest.skip("pulseaudio is not installed")
        env = dict(self.tool_env)
        # As root, pulseaudio warns but runs; its state goes to the temp dir
        # instead of the invoking user's home and runtime directories.
        env["HOME"] = os.path.join(self.root, "home")
        env["XDG_RUNTIME_DIR"] = os.path.join(self.root, "runtime")
        log = open(os.path.join(self.root, "pulse.log"), "ab")
        daemon = subprocess.Popen(
            _dying_with_parent(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                 "--use-pid-file=no", "--log-target=stderr",
                 "-F", os.path.join(self.root, "default.pa")]),
            stdout=log, stderr=log, env=env)
        log.close()
        self._procs.append(daemon)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if daemon.poll() is not None:
                break
            if os.path.exists(self.socket) and subprocess.run(
                    ["pactl", "info"], env=self.tool_env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL).returncode == 0:
                # An idle null sink renders in blocks of up to two seconds
                # and notices a new low-latency stream only after the
                # current block; a low-latency reader on each monitor keeps
                # both sinks brisk, and suspending and resuming each sink
                # once they are connected ends the block under way.
                for mon in ("feed.monitor", "play.monitor", "feed2.monitor"):
                    self._procs.append(subprocess.Popen(
                        _dying_with_parent(
                            ["parec", f"--device={mon}", "--latency-msec=5"] + _FORMAT),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                        env=self.tool_env))
                self._wait_for_readers(3, deadline)
                for sink in ("feed", "play", "feed2"):
                    for state in ("1", "0"):
                        self._pactl("suspend-sink", sink, state)
                return self
            time.sleep(0.05)
        self.stop()
        with open(os.path.join(self.root, "pulse.log"), errors="replace") as f:
            raise RuntimeError("pulseaudio did not come up:\n" + f.read()[-2000:])

    def _pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.tool_env, capture_output=True,
                              text=True).stdout

    def _wait_for_readers(self, n, deadline):
        while time.monotonic() < deadline:
            if len(self._pactl("list", "short", "source-outputs").splitlines()) >= n:
                return
            time.sleep(0.02)

    def stop(self):
        for p in reversed(self._procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self._procs = []

    def play(self, samples, wait=True, sink="feed"):
        """Plays interleaved stereo floats into `feed` (the default device's
        capture) or `feed2` (the "second" device's)."""
        p = Playback(self.tool_env, samples, sink)
        if wait:
            p.wait(timeout=60 + len(samples) / (RATE * CHANNELS))
        return p

    def start_recording(self):
        return Recording(self.tool_env)

    def record(self, seconds):
        """Records `play.monitor` for `seconds`."""
        r = self.start_recording()
        time.sleep(seconds)
        return r.stop()

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="module")
def pulse():
    """One private sound server for each test module that imports the
    fixture. Each import is a fixture of its own: with a session's scope
    every module's daemon would live to the end of the run, a dozen sound
    servers and their readers waking every few milliseconds at once."""
    d = PulseDaemon()
    try:
        d.start()
        yield d
    finally:
        d.close()


def peak(samples):
    return max((abs(v) for v in samples), default=0.0)


def tone_hz(samples):
    """The frequency of the tone in the left channel (median distance between
    upward zero crossings, so a lost period does not matter)."""
    left = samples[0::2]
    ups = [i for i in range(1, len(left)) if left[i - 1] < 0 <= left[i]]
    gaps = sorted(b - a for a, b in zip(ups, ups[1:]))
    return RATE / gaps[len(gaps) // 2] if gaps else 0.0
