#!/usr/bin/python3
"""How well `capture_time_us` tells when a sound was heard.

Plays a click every half second into the private sound server's capture
device (`pacat --latency-msec=10` into the `feed` sink) and takes, for each
click, the capture time of the first spectral result whose volume shows it.
The clicks' true times are the pacat stream's start plus their positions in
it; the start is known only to the pipeline's own latency (pacat's buffer,
the sound server's mixing), so the script reports both:

- the error against "start + position", whose median includes that
  pipeline latency (stated with it);
- the error against the best line through the clicks (positions are exact
  to a sample), p95: what no constant latency explains.

  [ZARBO_BUILD_DIR=build] /usr/bin/python3 bench/capture_time.py [--clicks 40]
"""
import argparse
import array
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
BUILD = os.environ.get("ZARBO_BUILD_DIR") or os.path.join(HERE, "..", "build")
for p in (os.path.join(BUILD, "python"), os.path.join(BUILD, "python", "zarbo_proto")):
    sys.path.insert(0, p)
# The server runs in a process of its own, which imports the module too.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [os.path.join(BUILD, "python")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

import analysis_pb2 as apb  # noqa: E402
import remote_pb2 as pb  # noqa: E402
from support.clients import CONTROLLER, VIEWER, Client, metadata  # noqa: E402
from support.pulse import CHANNELS, RATE, PulseDaemon, clicks, silence  # noqa: E402
from support.server import ServerProcess, free_port  # noqa: E402

PERIOD_S = 0.5


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clicks", type=int, default=40)
    args = ap.parse_args()
    pulse = PulseDaemon()
    pulse.start()
    server = ServerProcess(env=pulse.env, port=free_port(), frontend_port=free_port())
    server.start()
    client = Client(server.port)
    results = []
    stream = client.stream(VIEWER + "Connect", md=metadata("cap", "v"))
    next(stream)

    def read():
        try:
            for u in stream:
                if u.WhichOneof("update") == "audio_analysis_result":
                    r = u.audio_analysis_result
                    results.append((r.capture_time_us, r.spectral.volume))
        except Exception:
            pass

    threading.Thread(target=read, daemon=True).start()
    ctrl = metadata("cap", "c")
    desc = client.call(CONTROLLER + "AddAudioInputStream", md=ctrl).input_descriptor
    d = client.call(CONTROLLER + "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
        analyzer=apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer()), input_descriptor=desc),
        md=ctrl).audio_analyzer_descriptor
    client.call(CONTROLLER + "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
        instance_id=pb.InstanceId(id="v"), audio_analyzer_descriptor=d), md=ctrl)
    time.sleep(1.0)

    # Clicks at 1.0, 1.5, ... s into the stream: short enough that the
    # 2048-frame window is quiet again before the next one.
    track = silence(1.0 + args.clicks * PERIOD_S + 1.0)
    click = clicks(60, 0.01, amplitude=0.9, click_ms=5)
    positions = [1.0 + k * PERIOD_S for k in range(args.clicks)]
    for at in positions:
        start = int(at * RATE) * CHANNELS
        track[start:start + len(click)] = click
    data = track.tobytes()
    proc = subprocess.Popen(["pacat", "--playback", "--raw", "--device=feed", "--latency-msec=10",
                             "--format=float32le", f"--rate={RATE}", f"--channels={CHANNELS}"],
                            stdin=subprocess.PIPE, env=pulse.tool_env)
    started_us = time.time_ns() // 1000
    proc.stdin.write(data)
    proc.stdin.close()
    proc.wait(timeout=120)
    time.sleep(1.0)
    stream.cancel()

    # The first loud result after each click's nominal time (less 100 ms:
    # the nominal time lags by the pipeline).
    loud = [(t, v) for t, v in results if v > 0.3]
    found = []
    for k, at in enumerate(positions):
        nominal = started_us + at * 1e6
        hit = [t for t, _ in loud if nominal - 100_000 <= t < nominal + PERIOD_S * 1e6 - 100_000]
        if hit:
            found.append((at, min(hit), nominal))
    errors = [(t - n) / 1000 for _, t, n in found]
    # Best line capture = a + b * position: b is the clock rate (about 1).
    xs = [a for a, _, _ in found]
    ys = [t / 1e6 for _, t, _ in found]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    a = my - b * mx
    residual = sorted(abs(y - (a + b * x)) * 1000 for x, y in zip(xs, ys))
    q = lambda v, p: v[min(len(v) - 1, int(p * len(v)))]  # noqa: E731
    print(f"clicks {len(positions)}, found {len(found)}, results {len(results)}")
    print(f"error against pacat start + position: median {statistics.median(errors):.1f} ms, "
          f"min {min(errors):.1f}, max {max(errors):.1f} (includes pacat's 10 ms buffer and "
          f"the sound server's latency)")
    print(f"error against the best line through the clicks: p50 {q(residual, .5):.2f} ms, "
          f"p95 {q(residual, .95):.2f} ms, max {residual[-1]:.2f} ms; slope {b:.6f}")
    client.close()
    server.kill()
    pulse.close()


if __name__ == "__main__":
    main()
