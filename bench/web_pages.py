#!/usr/bin/python3
"""The web pages in headless Chromium against a real server and the private
PulseAudio device of the end-to-end tests: bundle sizes, time to first
bars, the viewer page's CPU at the spectral analyzer's rate, its memory over
time, and the screenshots in docs/.

  /usr/bin/python3 bench/web_pages.py [--minutes 10] [--cpu-seconds 30] [--screenshots docs]

Needs a build (scripts/build.sh). CPU is the renderer main thread's busy
time from the DevTools performance metrics (TaskDuration), as a share of
one core; memory is the page's JavaScript heap (JSHeapUsedSize) and the
document and node counts.
"""
import argparse
import array
import gzip
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import conftest  # noqa: E402,F401  (finds the build's Python modules)
import analysis_pb2 as apb  # noqa: E402
import remote_pb2 as pb  # noqa: E402
from support.browser import SITE, Browser  # noqa: E402
from support.clients import CONTROLLER, Client, metadata  # noqa: E402
from support.pulse import PulseDaemon, clicks, tone  # noqa: E402
from support.server import ServerProcess, free_port, wait_port  # noqa: E402


def bundle_sizes():
    rows = []
    for name in ("index.html", "assets/viewer.js", "assets/app.css",
                 "control/index.html", "assets/control.js"):
        raw = os.path.getsize(os.path.join(SITE, name))
        with open(os.path.join(SITE, name), "rb") as f:
            gz = len(gzip.compress(f.read(), 9))
        rows.append((name, raw, gz))
    return rows


def browser_cpu(root_pid):
    """CPU seconds used so far by the processes below `root_pid`, by
    Chromium process type ("browser" for the main one)."""
    parent, info = {}, {}
    tick = os.sysconf("SC_CLK_TCK")
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{d}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").split()
        except OSError:
            continue
        parent[int(d)] = int(fields[1])
        kind = next((c.split(b"=", 1)[1].decode() for c in cmd if c.startswith(b"--type=")),
                    "browser" if cmd and b"chrom" in cmd[0] else "other")
        info[int(d)] = (kind, (int(fields[11]) + int(fields[12])) / tick)

    def below(pid):
        while pid in parent and pid != root_pid:
            pid = parent[pid]
        return pid == root_pid

    out = {}
    for pid, (kind, seconds) in info.items():
        if pid != root_pid and below(pid):
            out[kind] = out.get(kind, 0.0) + seconds
    return out


def cpu_over(browser, page, seconds):
    """The page's main-thread busy time (DevTools metrics) and the CPU time
    of the browser's processes, each as a share of one core."""
    m0, t0, p0 = browser.metrics(page), time.monotonic(), browser_cpu(browser.pid)
    time.sleep(seconds)
    m1, t1, p1 = browser.metrics(page), time.monotonic(), browser_cpu(browser.pid)
    wall = t1 - t0

    def share(key):
        return round((m1[key] - m0[key]) / wall, 4)

    return {
        "seconds": round(wall, 1),
        "devtools": {k: share(k) for k in ("TaskDuration", "ScriptDuration",
                                          "LayoutDuration", "RecalcStyleDuration")},
        "processes": {k: round((p1[k] - p0.get(k, 0.0)) / wall, 4) for k in sorted(p1)},
    }


class Music:
    """Plays a 120 BPM click track over a tone into the sound server, again
    and again, until stopped."""

    def __init__(self, pulse):
        a, b = clicks(120, 8.0), tone(220, 8.0, amplitude=0.25)
        self.samples = array.array("f", (x + y for x, y in zip(a, b)))
        self.pulse = pulse
        self.stopped = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stopped.is_set():
            self.pulse.play(self.samples)

    def stop(self):
        self.stopped.set()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--cpu-seconds", type=float, default=30.0)
    ap.add_argument("--screenshots", default=None)
    a = ap.parse_args()
    out = {"bundle": bundle_sizes()}

    pulse = PulseDaemon()
    pulse.start()
    port, fport = free_port(), free_port()
    server = ServerProcess(env=pulse.env, port=port, frontend_port=fport, frontend_dir=SITE)
    server.start()
    assert wait_port(fport)
    browser = Browser()
    music = None
    try:
        # Time to first bars: page load to assignment, and subscription to
        # the first spectral result drawn.
        page = "viewer"
        browser.open(page, f"http://127.0.0.1:{fport}/?port={port}&session=bench", 390, 844)
        browser.wait_for(page, "[data-testid=connection]", "^connected$")
        assigned = browser.evaluate(
            page, "performance.getEntriesByName('zarbo:assigned')[0].startTime")

        client = Client(port)
        ctrl = metadata("bench", "bench-controller")
        source = client.call(CONTROLLER + "AddAudioInputStream", md=ctrl).input_descriptor
        analyzers = [client.call(CONTROLLER + "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
            analyzer=choice, input_descriptor=source), md=ctrl).audio_analyzer_descriptor
            for choice in (apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer()),
                           apb.AudioAnalyzer(bpm_detection=apb.BpmDetectionAudioAnalyzer()))]
        music = Music(pulse)
        sessions = client.call(CONTROLLER + "GetSessions").sessions
        viewer = [v.info.instance_id.id for s in sessions if s.session_token.token == "bench"
                  for v in s.viewers][0]
        def subscribe(d):
            client.call(CONTROLLER + "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
                instance_id=pb.InstanceId(id=viewer), audio_analyzer_descriptor=d), md=ctrl)

        t_sub = browser.evaluate(page, "performance.now()")
        subscribe(analyzers[0])
        browser.wait_for(page, "[data-testid=spectrum]", ".", attribute="data-values")
        first = browser.evaluate(
            page, "performance.getEntriesByName('zarbo:first-result')[0].startTime")
        out["load_to_connected_ms"] = round(assigned, 1)
        out["subscribe_to_first_bars_ms"] = round(first - t_sub, 1)

        # CPU with the spectral analyzer's results alone (about 62 per
        # second), then with the tempo analyzer's on top (as many again).
        time.sleep(3)
        out["cpu_spectral"] = cpu_over(browser, page, a.cpu_seconds)
        subscribe(analyzers[1])
        time.sleep(3)
        out["cpu_spectral_and_tempo"] = cpu_over(browser, page, a.cpu_seconds)
        t1 = time.monotonic()
        if a.screenshots:
            browser.wait_for(page, "[data-testid=bpm]", "^1[0-9][0-9]$", timeout=20)
            browser.screenshot(page, os.path.join(a.screenshots, "viewer.png"))
            control = "control"
            browser.open(control, f"http://127.0.0.1:{fport}/control/?port={port}&session=bench",
                         1200, 860)
            browser.wait_for(control, "[data-testid=watch-state]", "^live$")
            browser.wait_for(control, "[data-testid=input-level]", r"^-\d{1,2}\.",
                             attribute="data-dbfs")
            time.sleep(1)
            browser.screenshot(control, os.path.join(a.screenshots, "controller.png"))
            browser.close_page(control)

        # Memory over time.
        samples = []
        end = time.monotonic() + a.minutes * 60
        while True:
            browser.evaluate(page, "1")
            m = browser.metrics(page)
            samples.append((round(time.monotonic() - t1), round(m["JSHeapUsedSize"] / 1e6, 2),
                            round(m["JSHeapTotalSize"] / 1e6, 2), int(m["Nodes"]),
                            int(m["JSEventListeners"])))
            if time.monotonic() >= end:
                break
            time.sleep(min(30, max(0.0, end - time.monotonic())))
        out["memory"] = samples
        out["connection_after"] = browser.text(page, "[data-testid=connection]")
        client.close()
    finally:
        if music:
            music.stop()
        browser.close()
        server.kill()
        pulse.close()
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
