#!/usr/bin/python3
"""A long run of the real server with the load of a busy evening: one input
fed with noise through the private PulseAudio daemon of the end-to-end
tests, a spectral and a tempo analyzer, 200 viewers that stay (half
subscribed to each analyzer), and churn: about two viewers a second that
connect, subscribe, read a little and vanish without a word.

  /usr/bin/python3 bench/soak.py BUILD_DIR [--minutes 60] [--out FILE]

Every --sample seconds it records the server's resident memory, CPU, thread
and descriptor counts, the bytes written to standard output and error so
far, and what the 200 steady viewers received (results, heartbeats and
sequence gaps, counted per stream by the load client, which reads without
pause). One JSON line per sample goes to --out; the summary (first sample
after the warm-up against the last ones) is printed at the end."""
import argparse
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import server_process as sp  # noqa: E402
from audio_fanout import Controller, Noise  # noqa: E402
from support.pulse import PulseDaemon  # noqa: E402


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


class Churn:
    """Viewers that connect, subscribe to an analyzer, take one update and
    vanish, `rate` a second, on python3-grpcio."""

    def __init__(self, ctl, port, token, analyzer, rate):
        self.ctl, self.port, self.token, self.analyzer = ctl, port, token, analyzer
        self.period = 1.0 / rate
        self.done = 0
        self.failed = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        grpc, pb = self.ctl.grpc, self.ctl.pb
        channel = grpc.insecure_channel(f"127.0.0.1:{self.port}")
        connect = channel.unary_stream("/proto.grpc.RemoteViewer/Connect",
                                       request_serializer=pb.ViewerConnectRequest.SerializeToString,
                                       response_deserializer=pb.ViewerUpdate.FromString)
        subscribe = channel.unary_unary(
            "/proto.grpc.RemoteController/SubscribeToAudioAnalyzer",
            request_serializer=pb.SubscribeToAudioAnalyzerRequest.SerializeToString,
            response_deserializer=pb.InstanceSubscriptions.FromString)
        next_at = time.monotonic()
        while self.running:
            try:
                stream = connect(pb.ViewerConnectRequest(),
                                 metadata=[("session-token", self.token)], timeout=30)
                first = next(stream)
                req = pb.SubscribeToAudioAnalyzerRequest(
                    audio_analyzer_descriptor=self.analyzer)
                req.instance_id.id = first.assignment.instance_id.id
                subscribe(req, metadata=self.ctl.md, timeout=10)
                next(stream)
                stream.cancel()
                self.done += 1
            except grpc.RpcError:
                self.failed += 1
            next_at += self.period
            time.sleep(max(0.0, next_at - time.monotonic()))
        channel.close()

    def stop(self):
        self.running = False
        self.thread.join(timeout=30)


def add_tempo_analyzer(ctl, spectral):
    pb = ctl.pb
    req = pb.AddAudioAnalyzerRequest(input_descriptor=spectral.input)
    req.analyzer.bpm_detection.SetInParent()
    return ctl._call("AddAudioAnalyzer", pb.AddAudioAnalyzerRequest, pb.AudioAnalyzer)(
        req, metadata=ctl.md, timeout=30).audio_analyzer_descriptor


def summarise(samples, warmup_s):
    steady = [s for s in samples if s["t_s"] >= warmup_s]
    if len(steady) < 2:
        return {}
    first, last = steady[0], steady[-1]
    hours = (last["t_s"] - first["t_s"]) / 3600
    rss = [s["rss_kib"] for s in steady]
    cpu = [s["server_cpu_pct"] for s in steady]
    third = max(1, len(cpu) // 3)
    return {
        "steady_minutes": round((last["t_s"] - first["t_s"]) / 60, 1),
        "rss_kib": {"first": first["rss_kib"], "last": last["rss_kib"],
                    "min": min(rss), "max": max(rss),
                    "spread_pct_of_first": round(100 * (max(rss) - min(rss)) / first["rss_kib"], 1)},
        "server_cpu_pct": {"first_third_mean": round(sum(cpu[:third]) / third, 1),
                           "last_third_mean": round(sum(cpu[-third:]) / third, 1)},
        "threads": {"min": min(s["threads"] for s in steady),
                    "max": max(s["threads"] for s in steady)},
        "fds": {"min": min(s["fds"] for s in steady), "max": max(s["fds"] for s in steady)},
        "stdout_bytes_per_hour": round((last["stdout_bytes"] - first["stdout_bytes"]) / hours),
        "stderr_bytes_per_hour": round((last["stderr_bytes"] - first["stderr_bytes"]) / hours),
        "sequence_gaps": sum(s["gaps"] for s in steady),
        "results_per_s": round(sum(s["results"] for s in steady)
                               / (last["t_s"] - first["t_s"] + steady[0]["window_s"])),
        "churned_viewers": last["churned"] - first["churned"],
        "churn_failures": last["churn_failed"],
    }


def run(args):
    sp.raise_fd_limit()
    tmp = sp.make_workdir("zarbo-bench-soak-")
    pulse = PulseDaemon()
    pulse.start()
    noise = server = client = ctl = churn = None
    samples = []
    out = open(args.out, "w") if args.out else None
    try:
        noise = Noise(pulse.env)
        client_bin = sp.build_client(tmp)
        server = sp.Server(args.build_dir, tmp, env=pulse.env, port=args.port,
                           frontend_port=args.frontend_port, max_sessions=None,
                           max_viewers=None, viewer_timeout=args.viewer_timeout)
        token = "soak"
        if server.proc.poll() is not None:
            raise RuntimeError("the server ended: " + " / ".join(server.stderr_lines()))
        client = sp.LoadClient(client_bin, args.port, token=token)
        assigned, failed, _, _ = client.open(args.viewers, args.per_conn)
        ids = [iid for _, iid in client.ids()]
        ctl = Controller(args.build_dir, args.port, token)
        spectral = ctl.build_graph()
        tempo = add_tempo_analyzer(ctl, spectral)
        half = len(ids) // 2
        ctl.subscribe(spectral, ids[:half])
        ctl.subscribe(tempo, ids[half:])
        churn = Churn(ctl, args.port, token, spectral, args.churn_rate)
        start = time.monotonic()
        end = start + args.minutes * 60
        while time.monotonic() < end:
            cpu = sp.Cpu(server)
            m = client.measure(args.sample, "/dev/null")
            c = cpu.stop()
            s = {"t_s": round(time.monotonic() - start, 1), "window_s": args.sample,
                 "rss_kib": server.rss_kib(), "server_cpu_pct": round(c["server_cpu_pct"], 1),
                 "machine_busy_pct": round(c["machine_busy_pct"], 1),
                 "threads": server.threads(), "fds": fd_count(server.pid),
                 "stdout_bytes": file_size(server.out_path),
                 "stderr_bytes": file_size(server.err_path),
                 "results": m["results"], "heartbeats": m["heartbeats"], "gaps": m["gaps"],
                 "churned": churn.done, "churn_failed": churn.failed,
                 "loadavg": sp.loadavg()}
            samples.append(s)
            if out:
                out.write(json.dumps(s) + "\n")
                out.flush()
        summary = {"viewers": args.viewers, "assigned": assigned, "open_failed": failed,
                   "minutes": args.minutes, "churn_per_s": args.churn_rate,
                   "warmup_s": args.warmup, **summarise(samples, args.warmup)}
        summary["stderr_tail"] = server.stderr_lines()[-5:]
        return summary
    finally:
        if churn:
            churn.stop()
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
        if out:
            out.close()
        sp.remove_workdir(tmp)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build_dir")
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--viewers", type=int, default=200)
    p.add_argument("--per-conn", type=int, default=50)
    p.add_argument("--churn-rate", type=float, default=2.0, help="vanishing viewers a second")
    p.add_argument("--viewer-timeout", type=int, default=30)
    p.add_argument("--sample", type=float, default=10, help="seconds per sample")
    p.add_argument("--warmup", type=float, default=180,
                   help="seconds before the steady state is measured")
    p.add_argument("--port", type=int, default=0, help="default: a free port")
    p.add_argument("--frontend-port", type=int, default=0, help="default: a free port")
    p.add_argument("--out", help="file for one JSON line per sample")
    args = p.parse_args()
    args.port = args.port or sp.free_port()
    args.frontend_port = args.frontend_port or sp.free_port()
    print(json.dumps(run(args), indent=1))


if __name__ == "__main__":
    main()
