#!/usr/bin/python3
"""What a cluster costs next to a single box, on this machine: viewers on an
edge that follows a sound box over NATS, against the same viewers on the
sound box itself; the sound box's CPU with and without publishing; NATS's
own CPU per message.

  /usr/bin/python3 bench/cluster_edges.py [--viewers 1000] [--seconds 15]
      [--warmup 5] [--build build]

The private PulseAudio sound card of the end-to-end tests, fed with noise,
is the sound box's input; one spectral analyzer. Viewers are gRPC-Web over
HTTP/1.1 (bench/grpc_web_load_client.cc), one connection each, subscribed
by the controller on the sound box.
  single:  the server on core 0, the load client on core 1.
  cluster: the edge on core 0; the load client, the sound box and
           nats-server on core 1.
  publish: the sound box alone (no viewer), 20 s without and with a
           cluster, its CPU compared.
Prints one JSON line per run."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import server_process as sp  # noqa: E402
from audio_fanout import Noise  # noqa: E402
from support.pulse import PulseDaemon  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


class Nats:
    def __init__(self, cpus):
        self.port = sp.free_port()
        self.dir = tempfile.mkdtemp(prefix="zarbo-bench-nats-")
        self.proc = subprocess.Popen(
            ["taskset", "-c", cpus, shutil.which("nats-server") or "/usr/sbin/nats-server",
             "-a", "127.0.0.1", "-p", str(self.port), "-js", "-sd", self.dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sp.wait_port(self.port)
        self.url = f"nats://127.0.0.1:{self.port}"

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def client(args, port, server_pid, controller_port=None, token="bench", during=None):
    """The load client's RESULT; `during(seconds)` is called once its
    counting window has begun, to measure beside it."""
    cmd = ["taskset", "-c", "1", args.client, "--port", str(port), "--viewers", str(args.viewers),
           "--seconds", str(args.seconds), "--warmup", str(args.warmup), "--subscribe", "1",
           "--session-token", token, "--server-pid", str(server_pid)]
    if controller_port:
        cmd += ["--controller-port", str(controller_port)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    err = []
    if during:
        for line in proc.stderr:
            err.append(line)
            if "subscribed" in line:
                break
        time.sleep(args.warmup + 0.2)
        during(args.seconds - 0.5)
    stdout, rest = proc.communicate(timeout=600)
    lines = [l for l in stdout.splitlines() if l.startswith("RESULT ")]
    if not lines:
        raise RuntimeError(stdout + "".join(err) + rest)
    return json.loads(lines[-1][7:])


def server(args, tmp, name, env, cpus, **kw):
    work = os.path.join(tmp, name)
    os.makedirs(work)
    return sp.Server(args.build, work, env=env, cpus=cpus, port=sp.free_port(),
                     frontend_port=sp.free_port(), viewer_timeout=30, **kw)


KEEP = ("assigned", "subscribed", "delivered_per_s", "viewer_rate_min", "viewer_rate_p50",
        "gaps", "lost", "gap_p50_ms", "gap_p99_ms", "server_cpu_pct", "us_per_msg")


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--viewers", type=int, default=1000)
    p.add_argument("--seconds", type=float, default=15)
    p.add_argument("--warmup", type=float, default=5)
    p.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    args = p.parse_args()
    sp.raise_fd_limit()
    tmp = tempfile.mkdtemp(prefix="zarbo-cluster-bench-")
    args.client = os.path.join(tmp, "grpc_web_load_client")
    subprocess.run(["g++", "-O2", "-std=c++20", os.path.join(HERE, "grpc_web_load_client.cc"),
                    "-o", args.client], check=True)
    pulse = PulseDaemon()
    pulse.start()
    noise = Noise(pulse.env)
    try:
        single = server(args, tmp, "single", pulse.env, "0")
        try:
            r = client(args, single.port, single.pid)
        finally:
            single.stop()
        print(json.dumps({"run": "single", **{k: r.get(k) for k in KEEP}}), flush=True)

        nats = Nats("1")
        try:
            box = server(args, tmp, "box", pulse.env, "1", cluster=nats.url, node="box")
            edge = server(args, tmp, "edge", None, "0", cluster=nats.url, node="edge")
            try:
                window = {}

                def measure(seconds):
                    nats_before, box_before = cpu_seconds(nats.proc.pid), cpu_seconds(box.pid)
                    t0 = time.monotonic()
                    time.sleep(seconds)
                    window["elapsed"] = time.monotonic() - t0
                    window["nats"] = cpu_seconds(nats.proc.pid) - nats_before
                    window["box"] = cpu_seconds(box.pid) - box_before

                r = client(args, edge.port, edge.pid, controller_port=box.port, during=measure)
                elapsed, nats_cpu, box_cpu = window["elapsed"], window["nats"], window["box"]
            finally:
                edge.stop()
                box.stop()
        finally:
            nats.close()
        # One result in and one out per analyzer and edge: 62.5 per second each way.
        messages = 2 * 62.5 * elapsed
        print(json.dumps({"run": "cluster edge", **{k: r.get(k) for k in KEEP},
                          "sound_box_cpu_percent": round(100 * box_cpu / elapsed, 2),
                          "nats_cpu_us_per_msg": round(1e6 * nats_cpu / messages, 1)}), flush=True)

        def box_cpu_percent(**kw):
            import grpc
            sys.path.insert(0, os.path.join(args.build, "python", "zarbo_proto"))
            import analysis_pb2 as apb
            import remote_pb2 as pb
            from support.clients import CONTROLLER, VIEWER, Client, metadata
            s = server(args, tmp, f"box-{len(kw)}", pulse.env, "0", **kw)
            try:
                c = Client(s.port)
                v = c.stream(VIEWER + "Connect", md=metadata("pub"))
                next(v)
                md = metadata("pub", "c")
                inp = c.call(CONTROLLER + "AddAudioInputStream", md=md).input_descriptor
                c.call(CONTROLLER + "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
                    analyzer=apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer()),
                    input_descriptor=inp), md=md)
                time.sleep(3)
                before, t = cpu_seconds(s.pid), time.monotonic()
                time.sleep(20)
                used = cpu_seconds(s.pid) - before
                v.cancel()
                c.close()
                del grpc
                return 100 * used / (time.monotonic() - t)
            finally:
                s.stop()

        alone = box_cpu_percent()
        nats = Nats("1")
        try:
            publishing = box_cpu_percent(cluster=nats.url, node="box")
        finally:
            nats.close()
        print(json.dumps({"run": "publish", "sound_box_alone_cpu_percent": round(alone, 2),
                          "sound_box_publishing_cpu_percent": round(publishing, 2)}), flush=True)
    finally:
        noise.stop()
        pulse.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
