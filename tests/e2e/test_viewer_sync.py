"""Viewer pages behind links of different delays paint the same result in
the same animation frame, at its capture time plus the session's delay."""
import os
import statistics
import time

import pytest

import analysis_pb2 as apb
import remote_pb2 as pb
from support.browser import SITE, Browser
from support.clients import CONTROLLER, VIEWER, Client, metadata
from support.delay_proxy import DelayProxy
from support.pulse import pulse, tone  # noqa: F401
from support.server import ServerProcess, free_port, wait_port
from support.threads import sanitized_tree

# Frame-exact agreement is a matter of timing, judged on the plain build; an
# instrumented server answers clock exchanges several times slower.
pytestmark = pytest.mark.skipif(
    sanitized_tree(os.environ.get("ZARBO_BUILD_DIR", "")),
    reason="timing is judged on the plain build")

FRAME_MS = 1000 / 60
ONE_WAY_S = (0.0, 0.080, 0.200)
JITTER_S = 0.020
TOKEN = "sync"


class Phones:
    """One browser per phone: in a browser's background tabs animation
    frames come once a second, as on a phone whose screen is off."""

    def __init__(self, n):
        self.browsers = [Browser() for _ in range(n)]

    def __getattr__(self, op):
        return lambda name, *args, **kw: getattr(self.browsers[int(name[-1])], op)(name, *args, **kw)

    def close(self):
        for b in self.browsers:
            b.close()


@pytest.fixture(scope="module")
def browser():
    b = Phones(len(ONE_WAY_S))
    yield b
    b.close()


@pytest.fixture
def room(pulse, browser):
    """A session with a spectral analyzer and three pages behind proxies."""
    server = ServerProcess(env=pulse.env, port=free_port(), frontend_port=free_port(),
                           frontend_dir=SITE)
    server.start()
    assert wait_port(server.frontend_port)
    client = Client(server.port)
    # The session exists before the pages join it.
    holder = client.stream(VIEWER + "Connect", md=metadata(TOKEN, "holder"))
    next(holder)
    proxies = [DelayProxy(server.port, d, JITTER_S if d else 0.0, seed=i)
               for i, d in enumerate(ONE_WAY_S)]
    pages = []
    for i, proxy in enumerate(proxies):
        name = f"phone{i}"
        browser.open(name, f"http://127.0.0.1:{server.frontend_port}/"
                           f"?port={proxy.port}&session={TOKEN}&trace=1")
        browser.wait_for(name, "[data-testid=connection]", "^connected$", timeout=30)
        pages.append(name)
    ctrl = metadata(TOKEN, "c")
    source = client.call(CONTROLLER + "AddAudioInputStream", md=ctrl).input_descriptor
    analyzer = client.call(CONTROLLER + "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
        analyzer=apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer()),
        input_descriptor=source), md=ctrl).audio_analyzer_descriptor
    viewers = [v.info.instance_id.id for s in client.call(CONTROLLER + "GetSessions").sessions
               if s.session_token.token == TOKEN for v in s.viewers if v.info.instance_id.id != "holder"]
    assert len(viewers) == 3
    for v in viewers:
        client.call(CONTROLLER + "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
            instance_id=pb.InstanceId(id=v), audio_analyzer_descriptor=analyzer), md=ctrl)
    yield client, pages
    for name in pages:
        browser.close_page(name)
    holder.cancel()
    client.close()
    for p in proxies:
        p.close()
    server.kill()


def traces(browser, pages, since_us):
    """Per page: capture time -> painted_ms, for the spectral results
    captured after `since_us`."""
    out = []
    for name in pages:
        entries = browser.evaluate(name, "window.zarboTrace || []")
        out.append({e["capture_time_us"]: e["painted_ms"] for e in entries
                    if e["analyzer"] == "spectral" and e["capture_time_us"] > since_us})
    return out


def common_paints(per_page):
    shared = set.intersection(*(set(t) for t in per_page))
    return {c: [t[c] for t in per_page] for c in sorted(shared)}


def set_delay(client, ms):
    client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=ms),
                md=metadata(TOKEN, "c"))


def test_pages_behind_different_links_paint_together_at_the_playout_time(room, browser, pulse):
    client, pages = room
    set_delay(client, 300)
    # The pages' clocks settle with their burst of exchanges and the first
    # of the trickle.
    time.sleep(10)
    offsets = [float(browser.attr(p, "[data-testid=connection]", "data-offset-ms")) for p in pages]
    # Pages and server share the machine's clock: the estimate behind the
    # slowest, jitteriest link is still within a few milliseconds of zero.
    assert abs(offsets[2]) < 5, offsets

    # Three browsers, a sound server and the proxies share the machine's
    # cores with whatever else runs: a window in which a browser missed
    # frames is measured again, once.
    for attempt in (1, 2):
        start_us = time.time_ns() // 1000 + 500_000
        playing = pulse.play(tone(440, 6.0, amplitude=0.4), wait=False)
        time.sleep(5)
        playing.wait(30)
        paints = common_paints(traces(browser, pages, start_us))
        assert len(paints) > 100, len(paints)
        spreads = [max(p) - min(p) for p in paints.values()]
        on_time = [max(abs(t - (c / 1000 + 300)) for t in p) for c, p in paints.items()]
        same_frame = sum(s < FRAME_MS / 2 for s in spreads) / len(spreads)
        p95 = statistics.quantiles(spreads, n=20)[-1]
        p95_on_time = statistics.quantiles(on_time, n=20)[-1]
        print(f"same frame {same_frame:.1%}, spread p95 {p95:.1f} ms, "
              f"off the playout time p95 {p95_on_time:.1f} ms, offsets {offsets} ms")
        if same_frame >= 0.8 and p95 <= FRAME_MS and p95_on_time <= FRAME_MS:
            break
    # Separate browsers' frame clocks are not in phase, so one frame at p95
    # is the very edge of what they can show (measured: 16.2 to 16.9 ms, in
    # the performance notes); the test asks for the fault-free picture with
    # a little room, far from the 80 to 200 ms a page off the shared clock
    # would add.
    assert same_frame >= 0.8 and p95 <= 1.5 * FRAME_MS, (same_frame, p95)
    assert p95_on_time <= 1.5 * FRAME_MS, p95_on_time

    # Without a delay every page paints as its link brings the result.
    set_delay(client, 0)
    time.sleep(1)
    start_us = time.time_ns() // 1000 + 300_000
    playing = pulse.play(tone(440, 3.0, amplitude=0.4), wait=False)
    time.sleep(2.5)
    playing.wait(30)
    paints = common_paints(traces(browser, pages, start_us))
    assert len(paints) > 50
    lag = statistics.median(p[2] - p[0] for p in paints.values())
    assert 150 < lag < 300, lag
