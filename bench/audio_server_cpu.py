#!/usr/bin/python3
"""CPU of the real server process with one input, one spectral and one
tempo analyzer and no viewers.

  /usr/bin/python3 bench/audio_server_cpu.py BUILD_DIR [--rounds 3] [--seconds 20]

The input records ALSA's "default" PCM, which the private PulseAudio daemon
of the end-to-end tests feeds (white noise, or silence with --silence). A
viewer connects only to create the session, then leaves; the server removes
it after viewer_timeout (1 s here) of failed heartbeats. Each round then
reads the server's CPU time from /proc over --seconds, for the process and
per thread, and the sound server's CPU beside it. The server is not pinned:
it runs as it would on a small box."""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import server_process as sp  # noqa: E402
from audio_fanout import Controller, Noise  # noqa: E402
from support.pulse import PulseDaemon  # noqa: E402


def thread_cpu(pid):
    """CPU seconds per thread name (threads of one name summed)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                head, rest = f.read().rsplit(")", 1)
            name = head.split("(", 1)[1]
            fields = rest.split()
            out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / sp.CLK_TCK
        except OSError:
            pass
    return out


def pulse_pids():
    pids = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/comm") as f:
                    if f.read().strip() == "pulseaudio":
                        pids.append(int(p))
            except OSError:
                pass
    return pids


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / sp.CLK_TCK


def run(args):
    tmp = sp.make_workdir("zarbo-bench-cpu-")
    pulse = PulseDaemon()
    pulse.start()
    noise = server = ctl = client = None
    out = {"signal": "silence" if args.silence else "noise", "rounds": []}
    try:
        if not args.silence:
            noise = Noise(pulse.env)
        daemon = [p for p in pulse_pids()]
        server = sp.Server(args.build_dir, tmp, env=pulse.env, port=args.port,
                           frontend_port=args.frontend_port, viewer_timeout=1)
        client = sp.LoadClient(sp.build_client(tmp), args.port, token="cpu")
        client.open(1, 1)
        ctl = Controller(args.build_dir, args.port, "cpu")
        pb = ctl.pb
        spectral = ctl.build_graph()
        req = pb.AddAudioAnalyzerRequest(input_descriptor=spectral.input)
        req.analyzer.bpm_detection.SetInParent()
        ctl._call("AddAudioAnalyzer", pb.AddAudioAnalyzerRequest, pb.AudioAnalyzer)(
            req, metadata=ctl.md, timeout=30)
        client.close()
        client.quit()
        client = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not any(
                l.startswith("removed ") for l in server.stderr_lines()):
            time.sleep(0.2)
        out["viewer_removed"] = any(l.startswith("removed ") for l in server.stderr_lines())
        time.sleep(args.warmup)
        for r in range(args.rounds):
            t0 = thread_cpu(server.pid)
            d0 = sum(proc_cpu(p) for p in daemon)
            cpu = sp.Cpu(server)
            time.sleep(args.seconds)
            c = cpu.stop()
            t1 = thread_cpu(server.pid)
            d1 = sum(proc_cpu(p) for p in daemon)
            wall = c["wall_s"]
            out["rounds"].append({
                "server_cpu_pct": round(c["server_cpu_pct"], 1),
                "threads_pct": {k: round(100 * (v - t0.get(k, 0.0)) / wall, 1)
                                for k, v in sorted(t1.items()) if v - t0.get(k, 0.0) > 0},
                "sound_server_pct": round(100 * (d1 - d0) / wall, 1),
                "machine_busy_pct": round(c["machine_busy_pct"], 1),
                "loadavg": sp.loadavg()})
            sp.log(json.dumps(out["rounds"][-1]))
        out["server_rss_kib"] = server.rss_kib()
        out["stderr_sample"] = server.stderr_lines()[-5:]
    finally:
        if client:
            client.quit()
        if ctl:
            ctl.close()
        if server:
            server.stop()
        if noise:
            noise.stop()
        pulse.close()
        sp.remove_workdir(tmp)
    cpus = sorted(r["server_cpu_pct"] for r in out["rounds"])
    out["server_cpu_pct_median"] = cpus[len(cpus) // 2] if cpus else None
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build_dir")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--warmup", type=float, default=3)
    p.add_argument("--silence", action="store_true")
    p.add_argument("--port", type=int, default=19700)
    p.add_argument("--frontend-port", type=int, default=19701)
    args = p.parse_args()
    print(json.dumps(run(args), indent=1))


if __name__ == "__main__":
    main()
