#!/usr/bin/python3
"""Fan-out to N viewers with the shared anchor folder's own harness, side by
side: (1) its gRPC C++ anchor server in fan-out mode, (2) the real zarbo
server with a real spectral analyzer, the harness playing the controller
(--subscribe 1). Servers on core 0, the harness on core 1.

  /usr/bin/python3 bench/audio_fanout_anchor.py BUILD_DIR ANCHOR_BIN_DIR [--streams 1000]

ANCHOR_BIN_DIR holds anchor_server and h2_fanout_client, built from the
anchor folder into a temporary folder (its scripts/build.sh with BUILD_DIR
set). The anchor writes its send time into `sequence`, so the harness
reports its latency; zarbo numbers results per subscription, so for zarbo
the harness reports delivered msg/s and inter-arrival times only (see
audio_fanout.py for zarbo's latency)."""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import server_process as sp  # noqa: E402
from audio_fanout import Noise  # noqa: E402
from support.pulse import PulseDaemon  # noqa: E402


def harness(bin_dir, port, pid, args, extra=()):
    cmd = ["taskset", "-c", "1", os.path.join(bin_dir, "h2_fanout_client"), "--port", str(port),
           "--streams", str(args.streams), "--per-conn", str(args.per_conn),
           "--seconds", str(args.seconds), "--warmup", str(args.warmup),
           "--server-pid", str(pid), *extra]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build_dir")
    p.add_argument("anchor_bin")
    p.add_argument("--streams", type=int, default=1000)
    p.add_argument("--per-conn", type=int, default=100)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--warmup", type=float, default=3)
    p.add_argument("--port", type=int, default=19800)
    args = p.parse_args()
    sp.raise_fd_limit()

    print(f"== gRPC C++ anchor, fan-out mode (load {sp.loadavg()})", flush=True)
    anchor = subprocess.Popen(["taskset", "-c", "0", os.path.join(args.anchor_bin, "anchor_server"),
                               "--port", str(args.port), "--mode", "fanout", "--max-seconds", "600"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        sp.wait_port(args.port)
        r = harness(args.anchor_bin, args.port, anchor.pid, args)
        print(r.stdout, r.stderr[-500:], flush=True)
    finally:
        anchor.terminate()
        anchor.wait()

    print(f"== zarbo, real spectral analyzer, --subscribe 1 (load {sp.loadavg()})", flush=True)
    tmp = sp.make_workdir("zarbo-bench-anchor-")
    pulse = PulseDaemon()
    pulse.start()
    noise = server = None
    try:
        noise = Noise(pulse.env)
        server = sp.Server(args.build_dir, tmp, env=pulse.env, cpus="0", port=args.port + 1,
                           frontend_port=args.port + 2, max_sessions=None, max_viewers=None,
                           viewer_timeout=30)
        time.sleep(1)
        r = harness(args.anchor_bin, args.port + 1, server.pid, args, ["--subscribe", "1"])
        print(r.stdout, r.stderr[-500:], flush=True)
        lag = [l for l in server.stderr_lines() if "failed to receive update" in l]
        print(f"zarbo lag lines: {len(lag)}", flush=True)
    finally:
        if server:
            server.stop()
        if noise:
            noise.stop()
        pulse.close()
        sp.remove_workdir(tmp)


if __name__ == "__main__":
    main()
