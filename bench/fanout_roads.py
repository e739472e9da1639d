#!/usr/bin/python3
"""Viewers subscribed to one real spectral analyzer, on the two roads they
take: HTTP/2 with many streams per connection (the anchor folder's nghttp2
harness, `h2_fanout_client --subscribe 1`) and gRPC-Web over HTTP/1.1 with
one connection per viewer (`bench/grpc_web_load_client.cc`). Several server
builds take turns in every round, and the gRPC C++ anchor in fan-out mode
joins the HTTP/2 rounds, so that every comparison comes from one run.

  /usr/bin/python3 bench/fanout_roads.py --build now=build [--build before=OTHER]
      --anchor-bin ANCHOR_BUILD/bin [--road h2 --road web] [--viewers 1000 5000]
      [--rounds 2] [--seconds 10] [--warmup 3] [--perf-dir DIR]
      [--playout-delay-ms 0|100]

Each measurement starts a fresh server (`zarbo.Server` in its own process,
the private PulseAudio daemon of the end-to-end tests as its sound card, fed
with noise), pinned to core 0, with the load client on core 1. The client's
RESULT line is printed as one JSON line with the label, round, road, the
number of lag lines the server wrote and the server's CPU per delivered
message. With --perf-dir the server is sampled by `perf record` over the
window, one file per measurement."""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import server_process as sp  # noqa: E402
from audio_fanout import Noise  # noqa: E402
from support.pulse import PulseDaemon  # noqa: E402


def build_web_client(tmp):
    out = os.path.join(tmp, "grpc_web_load_client")
    subprocess.run(["g++", "-O2", "-std=c++20", os.path.join(HERE, "grpc_web_load_client.cc"),
                    "-o", out], check=True)
    return out


def run_client(cmd, pid, args, tag):
    """Runs a load client; samples the server with perf over the window when
    asked (the window starts `warmup` seconds after the subscribe line)."""
    proc = subprocess.Popen(["taskset", "-c", args.client_cpus] + cmd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    perf = None
    if args.perf_dir:
        for line in proc.stderr:
            sys.stderr.write(line)
            if "subscribed" in line:
                break
        time.sleep(args.warmup + 0.2)
        out = os.path.join(args.perf_dir, tag + ".data")
        perf = subprocess.Popen(["perf", "record", "-F", "499", "-g", "-p", str(pid), "-o", out,
                                 "--", "sleep", str(args.seconds - 0.5)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stdout, stderr = proc.communicate(timeout=600)
    sys.stderr.write(stderr)
    if perf:
        perf.wait(timeout=60)
    m = [l for l in stdout.splitlines() if l.startswith("RESULT ")]
    if not m:
        raise RuntimeError("no RESULT from the client:\n" + stdout + stderr)
    return json.loads(m[-1][7:])


def realtime_setting(args):
    """Builds from before the setting take no such keyword."""
    return {"realtime_audio": True} if args.realtime_audio else {}


def measure(args, label, build, road, n, rnd, pulse, client_bins):
    tmp = sp.make_workdir("zarbo-roads-")
    port = args.port
    tag = f"{road}-{label}-{n}-r{rnd}"
    try:
        if label == "anchor":
            proc = subprocess.Popen(["taskset", "-c", args.server_cpus, os.path.join(args.anchor_bin, "anchor_server"),
                                     "--port", str(port), "--mode", "fanout",
                                     "--max-seconds", "600"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            sp.wait_port(port)
            pid, server = proc.pid, None
        else:
            server = sp.Server(build, tmp, env=pulse.env, cpus=args.server_cpus, port=port,
                               frontend_port=args.port + 1, max_sessions=None, max_viewers=None,
                               viewer_timeout=30, **realtime_setting(args))
            pid = server.pid
        common = ["--port", str(port), "--seconds", str(args.seconds), "--warmup", str(args.warmup),
                  "--server-pid", str(pid), "--syscalls", "1", "--label", tag]
        if road == "h2":
            cmd = [os.path.join(args.anchor_bin, "h2_fanout_client"), "--streams", str(n),
                   "--per-conn", "100"] + common
            if label != "anchor":
                cmd += ["--subscribe", "1"]
        else:
            cmd = [client_bins["web"], "--viewers", str(n), "--subscribe", "1"] + common
            if args.playout_delay_ms is not None:
                cmd += ["--playout-delay-ms", str(args.playout_delay_ms)]
        r = run_client(cmd, pid, args, tag)
        if server:
            r["lag_lines"] = sum("failed to receive update" in l for l in server.stderr_lines())
        delivered = r["delivered_per_s"]
        if delivered > 0 and r.get("server_cpu_pct", -1) >= 0:
            r["us_per_msg"] = round(r["server_cpu_pct"] / 100 * 1e6 / delivered, 3)
        r.update(label=label, road=road, viewers=n, round=rnd, loadavg=sp.loadavg(),
                 playout_delay_ms=args.playout_delay_ms if road == "web" else None)
        return r
    finally:
        if label == "anchor":
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
        elif server:
            server.stop()
        sp.remove_workdir(tmp)


def burst(args, label, build, road, n, rnd, pulse, client_bins):
    """N viewers connect at once (no subscription) while a second client
    makes a unary call (--probe-method) every 5 ms over HTTP/1.1 on a
    connection of its own."""
    tmp = sp.make_workdir("zarbo-burst-")
    port = args.port
    try:
        server = sp.Server(build, tmp, env=pulse.env, cpus=args.server_cpus, port=port,
                           frontend_port=args.port + 1, max_sessions=None, max_viewers=None,
                           viewer_timeout=30, **realtime_setting(args))
        probe = subprocess.Popen(["taskset", "-c", args.client_cpus, client_bins["web"], "--port", str(port),
                                  "--viewers", "0", "--probe-ms", "5", "--seconds", "6",
                                  "--warmup", "0", "--session-token", "burst",
                                  "--probe-method", args.probe_method], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        time.sleep(1.0)
        common = ["--port", str(port), "--seconds", "2", "--warmup", "0", "--server-pid",
                  str(server.pid), "--session-token", "burst"]
        if road == "h2":
            cmd = [os.path.join(args.anchor_bin, "h2_fanout_client"), "--streams", str(n),
                   "--per-conn", "100"] + common
        else:
            cmd = [client_bins["web"], "--viewers", str(n)] + common
        out = subprocess.run(["taskset", "-c", args.client_cpus] + cmd, capture_output=True, text=True,
                             timeout=300).stdout
        r = json.loads([l for l in out.splitlines() if l.startswith("RESULT ")][-1][7:])
        pr = json.loads([l for l in probe.communicate(timeout=60)[0].splitlines()
                         if l.startswith("RESULT ")][-1][7:])
        keep = {k: r.get(k) for k in ("assigned", "connect_s", "connect_p50_ms", "connect_p99_ms",
                                      "connect_max_ms", "rss_per_stream_kib", "rss_per_viewer_kib")}
        if "connect_p50_ms" not in r:  # the nghttp2 harness reports connect p50/p99 only in text
            m = re.search(r"connect \(request -> assignment\) p50 ([\d.]+) ms p99 ([\d.]+)", out)
            if m:
                keep.update(connect_p50_ms=float(m.group(1)), connect_p99_ms=float(m.group(2)))
        keep.update(label=label, road=road, viewers=n, round=rnd, kind="burst",
                    probe_p99_ms=pr["probe_window_p99_ms"], loadavg=sp.loadavg())
        keep["probe_p50_ms"], keep["probe_max_ms"] = _probe_p50_max(pr)
        return keep
    finally:
        server.stop()
        sp.remove_workdir(tmp)


def _probe_p50_max(pr):
    return pr.get("probe_window_p50_ms", -1), pr.get("probe_window_max_ms", -1)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", action="append", required=True, metavar="LABEL=DIR")
    p.add_argument("--anchor-bin", help="needed for the HTTP/2 road")
    p.add_argument("--playout-delay-ms", type=int,
                   help="the session's playout delay for the HTTP/1.1 road "
                   "(the server's default, 100, when not given); above 0 the "
                   "server batches each viewer's writes")
    p.add_argument("--road", action="append", choices=["h2", "web"])
    p.add_argument("--viewers", type=int, nargs="+", default=[1000, 5000])
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--warmup", type=float, default=3)
    p.add_argument("--port", type=int, default=19700)
    p.add_argument("--no-anchor", action="store_true")
    p.add_argument("--server-cpus", default="0",
                   help="taskset list for the server (0,1 for a run on both cores)")
    p.add_argument("--client-cpus", default="1", help="taskset list for the load client")
    p.add_argument("--perf-dir")
    p.add_argument("--probe-method", default="/proto.grpc.RemoteController/GetSessions",
                   help="the unary call of --burst's probe")
    p.add_argument("--burst", action="store_true",
                   help="measure connect bursts with a unary probe instead of fan-out")
    p.add_argument("--realtime-audio", action=argparse.BooleanOptionalAction, default=True,
                   help="real-time audio threads, as the launcher runs them "
                   "(--no-realtime-audio for builds without the setting)")
    p.add_argument("--out", help="append the JSON lines to this file too")
    args = p.parse_args()
    builds = dict(b.split("=", 1) for b in args.build)
    roads = args.road or ["h2", "web"]
    sp.raise_fd_limit()
    tmp = sp.make_workdir("zarbo-roads-bin-")
    pulse = PulseDaemon()
    pulse.start()
    noise = Noise(pulse.env)
    try:
        bins = {"web": build_web_client(tmp)}
        for rnd in range(1, args.rounds + 1):
            for road in roads:
                for n in args.viewers:
                    labels = list(builds)
                    if road == "h2" and not args.no_anchor and not args.burst:
                        labels.append("anchor")
                    for label in labels:
                        step = burst if args.burst else measure
                        r = step(args, label, builds.get(label), road, n, rnd, pulse, bins)
                        line = json.dumps(r)
                        print(line, flush=True)
                        if args.out:
                            with open(args.out, "a") as f:
                                f.write(line + "\n")
    finally:
        noise.stop()
        pulse.close()
        sp.remove_workdir(tmp)


if __name__ == "__main__":
    main()
