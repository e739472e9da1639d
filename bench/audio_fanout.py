#!/usr/bin/python3
"""One spectral analyzer fanned out to many subscribed viewers, through the
real server process, its real ALSA input (the private PulseAudio daemon of
the end-to-end tests, fed with noise) and gRPC.

  /usr/bin/python3 bench/audio_fanout.py BUILD_DIR [--viewers 1000] [--per-conn 100]

The load client opens the viewer streams; a controller (python3-grpcio) adds
the input and the analyzer and subscribes every viewer. Then two windows:

1. Delivery and CPU: every result of the window must reach every viewer
   (results are told apart by their content, since each subscription
   numbers them itself), sequences must have no gaps, and the server must
   write no "failed to receive update" line. The server's CPU is read from
   /proc over the window.
2. Latency: perf records, for the analyzer's thread only, the return of
   every system call that timed out: its 16 ms pause ends in a timed-out
   futex wait, and the end of that wait is taken as the result's time (the
   analysis itself, a few microseconds, counts as latency). Each result's
   content is matched to the last pause that ended before its first
   delivery. Latency is client receipt minus that time, both on
   CLOCK_MONOTONIC.

The server is pinned to core 0 and the load client to core 1 (--no-pin to
let them float); the sound server floats."""
import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import server_process as sp  # noqa: E402
from support.pulse import PulseDaemon  # noqa: E402

RECORD = np.dtype([("hash", "<u8"), ("t", "<u8"), ("stream", "<u4"), ("seq", "<u4")])


class Noise:
    """pacat playing white noise into the `feed` sink until stop()."""

    def __init__(self, env):
        self.proc = subprocess.Popen(
            ["pacat", "--playback", "--device=feed", "--latency-msec=50", "--raw",
             "--format=s16le", "--rate=44100", "--channels=2"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.running = True
        self.thread = threading.Thread(target=self._feed, daemon=True)
        self.thread.start()

    def _feed(self):
        try:
            while self.running:
                self.proc.stdin.write(os.urandom(17640))  # 0.1 s
        except (BrokenPipeError, ValueError):
            pass

    def stop(self):
        self.running = False
        self.proc.kill()
        self.proc.wait()


class Controller:
    def __init__(self, build_dir, port, token):
        sys.path.insert(0, os.path.join(build_dir, "python", "zarbo_proto"))
        import grpc
        import analysis_pb2
        import remote_pb2
        self.grpc, self.apb, self.pb = grpc, analysis_pb2, remote_pb2
        self.channels = [grpc.insecure_channel(f"127.0.0.1:{port}",
                                               options=[("grpc.use_local_subchannel_pool", 1)])
                         for _ in range(4)]
        self.md = [("session-token", token), ("instance-id", "bench-controller")]

    def _call(self, name, req, resp, ch=0):
        return self.channels[ch].unary_unary(
            "/proto.grpc.RemoteController/" + name, request_serializer=req.SerializeToString,
            response_deserializer=resp.FromString)

    def build_graph(self):
        pb, apb = self.pb, self.apb
        inp = self._call("AddAudioInputStream", pb.AddAudioInputStreamRequest, pb.AudioInputStream)(
            pb.AddAudioInputStreamRequest(), metadata=self.md, timeout=30).input_descriptor
        req = pb.AddAudioAnalyzerRequest(input_descriptor=inp)
        req.analyzer.spectral.SetInParent()
        an = self._call("AddAudioAnalyzer", pb.AddAudioAnalyzerRequest, pb.AudioAnalyzer)(
            req, metadata=self.md, timeout=30).audio_analyzer_descriptor
        return an

    def subscribe(self, analyzer, ids):
        pb = self.pb
        pending = []
        for k, iid in enumerate(ids):
            fn = self._call("SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest,
                            pb.InstanceSubscriptions, ch=k % len(self.channels))
            req = pb.SubscribeToAudioAnalyzerRequest(audio_analyzer_descriptor=analyzer)
            req.instance_id.id = iid
            pending.append(fn.future(req, metadata=self.md, timeout=60))
            if len(pending) >= 200:
                for f in pending:
                    f.result()
                pending = []
        for f in pending:
            f.result()

    def close(self):
        for c in self.channels:
            c.close()


def pct(a, q):
    return float(np.percentile(a, q)) if len(a) else float("nan")


def wake_times(perf_data):
    """End times (CLOCK_MONOTONIC ns) of the analyzer thread's timed-out waits."""
    text = subprocess.run(["perf", "script", "-i", perf_data, "-F", "time", "--ns"],
                          capture_output=True, text=True, check=True).stdout
    out = []
    for line in text.splitlines():
        secs, _, frac = line.strip().rstrip(":").partition(".")
        if secs.isdigit() and frac.isdigit():
            out.append(int(secs) * 1_000_000_000 + int(frac.ljust(9, "0")[:9]))
    return np.array(sorted(out), dtype=np.int64)


def analyse(path, viewers, wakes=None, edge_s=0.3):
    r = np.fromfile(path, dtype=RECORD)
    res = {"messages": int(len(r))}
    if not len(r):
        return res
    t = r["t"].astype(np.int64)
    uniq, inv = np.unique(r["hash"], return_inverse=True)
    first = np.full(len(uniq), np.iinfo(np.int64).max, dtype=np.int64)
    np.minimum.at(first, inv, t)
    counts = np.bincount(inv, minlength=len(uniq))
    inner = (first > t.min() + edge_s * 1e9) & (first < t.max() - edge_s * 1e9)
    res["results_inside_window"] = int(inner.sum())
    res["results_reaching_every_viewer"] = int((counts[inner] == viewers).sum())
    res["results_with_duplicate_deliveries"] = int((counts[inner] > viewers).sum())
    res["min_viewers_per_result"] = int(counts[inner].min()) if inner.any() else 0
    spread = (t - first[inv]) / 1e6
    res["fanout_spread_ms"] = {"p50": pct(spread, 50), "p99": pct(spread, 99),
                               "max": float(spread.max())}
    order = np.lexsort((t, r["stream"]))
    ts, ss = t[order], r["stream"][order]
    same = ss[1:] == ss[:-1]
    gaps = np.diff(ts)[same] / 1e6
    seq = r["seq"][order].astype(np.int64)
    jumps = np.diff(seq)[same]
    res["sequence_jumps"] = int((jumps != 1).sum())
    if os.environ.get("FANOUT_DEBUG") and (jumps != 1).any():
        k = np.nonzero(jumps != 1)[0][:5]
        for i in k:
            j = np.nonzero(same)[0][i]
            sp.log("jump", int(ss[j]), int(seq[j]), "->", int(seq[j + 1]),
                   "dt ms", (ts[j + 1] - ts[j]) / 1e6)
    res["inter_arrival_ms"] = {"p50": pct(gaps, 50), "p99": pct(gaps, 99),
                               "max": float(gaps.max()) if len(gaps) else 0.0}
    if wakes is not None and len(wakes):
        idx = np.searchsorted(wakes, first, side="right") - 1
        ok = idx >= 0
        w = np.where(ok, wakes[np.maximum(idx, 0)], 0)
        first_lat = (first - w) / 1e6
        matched = ok & (first_lat < 16.0)
        res["results_matched_to_a_wake"] = int(matched.sum())
        res["results"] = int(len(uniq))
        m = matched[inv]
        lat = (t[m] - w[inv][m]) / 1e6
        res["latency_ms"] = {"p50": pct(lat, 50), "p90": pct(lat, 90), "p99": pct(lat, 99),
                             "p999": pct(lat, 99.9), "max": float(lat.max())}
        res["first_delivery_ms"] = {"p50": pct(first_lat[matched], 50),
                                    "p99": pct(first_lat[matched], 99)}
        per_cycle = np.diff(wakes) / 1e6
        res["analyzer_period_ms"] = {"p50": pct(per_cycle, 50), "p99": pct(per_cycle, 99)}
    return res


def run(args):
    sp.raise_fd_limit()
    pins = (None, None) if args.no_pin else ("0", "1")
    tmp = sp.make_workdir("zarbo-bench-fanout-")
    pulse = PulseDaemon()
    pulse.start()
    noise = server = client = ctl = None
    out = {"viewers": args.viewers, "per_conn": args.per_conn, "loadavg_start": sp.loadavg()}
    try:
        noise = Noise(pulse.env)
        client_bin = sp.build_client(tmp)
        server = sp.Server(args.build_dir, tmp, env=pulse.env, cpus=pins[0], port=args.port,
                           frontend_port=args.frontend_port, max_sessions=None, max_viewers=None,
                           viewer_timeout=30)
        token = "fan"
        client = sp.LoadClient(client_bin, args.port, token=token, cpus=pins[1])
        assigned, failed, _, _ = client.open(args.viewers, args.per_conn)
        ids = [iid for _, iid in client.ids()]
        out["assigned"] = assigned
        ctl = Controller(args.build_dir, args.port, token)
        analyzer = ctl.build_graph()
        t0 = time.monotonic()
        ctl.subscribe(analyzer, ids)
        out["subscribe_s"] = round(time.monotonic() - t0, 2)
        time.sleep(args.warmup)

        rec = os.path.join(tmp, "delivery.bin")
        perf = None
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-F", "299", "--call-graph", "dwarf,16384", "-o", args.perf,
                                     "-p", str(server.pid)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        cpu = sp.Cpu(server)
        m = client.measure(args.seconds, rec)
        c = cpu.stop()
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait(timeout=30)
        out["delivery_window"] = dict(m, seconds=args.seconds,
                                      server_cpu_pct=round(c["server_cpu_pct"], 1),
                                      machine_busy_pct=round(c["machine_busy_pct"], 1),
                                      loadavg=sp.loadavg(),
                                      **analyse(rec, assigned))

        tids = server.thread_tids("zarbo audio ana")
        trace = os.path.join(tmp, "wakes.perf")
        tracer = subprocess.Popen(
            ["perf", "record", "-k", "mono", "-e", "raw_syscalls:sys_exit",
             "--filter", "ret == -110", "-t", str(tids[0]), "-o", trace],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        rec2 = os.path.join(tmp, "latency.bin")
        cpu = sp.Cpu(server)
        m2 = client.measure(args.seconds, rec2)
        c = cpu.stop()
        time.sleep(0.2)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
        out["latency_window"] = dict(m2, seconds=args.seconds,
                                     server_cpu_pct=round(c["server_cpu_pct"], 1),
                                     machine_busy_pct=round(c["machine_busy_pct"], 1),
                                     **analyse(rec2, assigned, wake_times(trace)))
        lag = [l for l in server.stderr_lines() if "failed to receive update" in l]
        out["lag_lines"] = len(lag)
        out["stderr_sample"] = server.stderr_lines()[:5]
        out["server_rss_kib"] = server.rss_kib()
    finally:
        if client:
            client.close()
            client.quit()
        if ctl:
            ctl.close()
        if server:
            server.stop()
        if noise:
            noise.stop()
        pulse.close()
        sp.remove_workdir(tmp)
    out["loadavg_end"] = sp.loadavg()
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build_dir")
    p.add_argument("--viewers", type=int, default=1000)
    p.add_argument("--per-conn", type=int, default=100)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--warmup", type=float, default=3)
    p.add_argument("--port", type=int, default=19600)
    p.add_argument("--frontend-port", type=int, default=19601)
    p.add_argument("--no-pin", action="store_true")
    p.add_argument("--perf", metavar="FILE", help="perf record the server over the first window")
    args = p.parse_args()
    print(json.dumps(run(args), indent=1))


if __name__ == "__main__":
    main()
