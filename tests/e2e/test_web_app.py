"""The web pages in a real browser (Debian's headless Chromium) against a
real server recording from the private sound server."""
import signal
import time

import grpc
import pytest

import analysis_pb2 as apb
import remote_pb2 as pb
from support.browser import SITE, Browser
from support.clients import CONTROLLER, Client, metadata
from support.pulse import clicks, pulse, silence, tone  # noqa: F401
from support.server import ServerProcess, free_port, wait_port

VIEWER_PAGE = "viewer"
CONNECTION = "[data-testid=connection]"
SPECTRUM = "[data-testid=spectrum]"
BPM = "[data-testid=bpm]"


@pytest.fixture(scope="module")
def browser():
    b = Browser()
    yield b
    b.close()


class Site:
    """A server with the built pages, restartable on the same ports."""

    def __init__(self, env):
        self.env = env
        self.port = free_port()
        self.frontend_port = free_port()
        self.server = None
        self.start()

    def start(self):
        self.server = ServerProcess(env=self.env, port=self.port,
                                    frontend_port=self.frontend_port, frontend_dir=SITE)
        self.server.start()
        assert wait_port(self.frontend_port)

    def kill(self):
        self.server.kill()

    def page(self, path="/", query=""):
        return f"http://127.0.0.1:{self.frontend_port}{path}?port={self.port}{query}"


@pytest.fixture
def site(pulse):
    s = Site(pulse.env)
    yield s
    s.kill()


def values(browser, page):
    text = browser.attr(page, SPECTRUM, "data-values")
    return [float(v) for v in text.split(",")] if text else []


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        got = predicate()
        if got:
            return got
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.1)


def test_viewer_page_follows_the_sound_and_outlives_a_server_restart(site, browser, pulse):
    browser.open(VIEWER_PAGE, site.page())
    browser.wait_for(VIEWER_PAGE, CONNECTION, "^connected$")
    token = browser.wait_for(VIEWER_PAGE, "[data-testid=session-token]", ".+")
    assert f"session={token}" in browser.url(VIEWER_PAGE)
    assert browser.text(VIEWER_PAGE, BPM) == "—"

    client = Client(site.port)
    sessions = client.call(CONTROLLER + "GetSessions").sessions
    [viewer] = [v.info.instance_id.id for s in sessions if s.session_token.token == token
                for v in s.viewers]

    ctrl = metadata(token, "test-controller")
    source = client.call(CONTROLLER + "AddAudioInputStream", md=ctrl).input_descriptor
    for choice in (apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer()),
                   apb.AudioAnalyzer(bpm_detection=apb.BpmDetectionAudioAnalyzer())):
        analyzer = client.call(CONTROLLER + "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
            analyzer=choice, input_descriptor=source), md=ctrl).audio_analyzer_descriptor
        client.call(CONTROLLER + "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
            instance_id=pb.InstanceId(id=viewer), audio_analyzer_descriptor=analyzer), md=ctrl)

    # A tone: the volume rises to its amplitude and the bands move.
    playing = pulse.play(tone(440, 4.0, amplitude=0.5), wait=False)
    wait_until(lambda: float(browser.attr(VIEWER_PAGE, SPECTRUM, "data-volume")) > 0.4, 10,
               "the volume of the tone")
    seen = set()
    for _ in range(10):
        seen.add(tuple(values(browser, VIEWER_PAGE)))
        time.sleep(0.12)
    assert len(seen) > 1 and all(len(v) == 24 for v in seen)
    playing.wait(30)

    # Silence: the volume and the bands fall.
    playing = pulse.play(silence(3.0), wait=False)
    wait_until(lambda: float(browser.attr(VIEWER_PAGE, SPECTRUM, "data-volume")) < 0.01, 10,
               "silence")
    wait_until(lambda: max(values(browser, VIEWER_PAGE)) < 0.1, 5, "the bands to fall")
    playing.wait(30)

    # A 120 BPM click track shows 120 once the tempo window holds it.
    playing = pulse.play(clicks(120, 14.0), wait=False)
    browser.wait_for(VIEWER_PAGE, BPM, "^120$", timeout=20)
    playing.stop()

    # A server that stops answering without closing the stream (here:
    # stopped by a signal) shows as stalled, then live again.
    site.server.proc.send_signal(signal.SIGSTOP)
    try:
        browser.wait_for(VIEWER_PAGE, CONNECTION, "^stalled$", timeout=15)
    finally:
        site.server.proc.send_signal(signal.SIGCONT)
    browser.wait_for(VIEWER_PAGE, CONNECTION, "^connected$", timeout=10)

    # A server restart: the page says so, and comes back by itself with its
    # own session token and instance.
    site.kill()
    browser.wait_for(VIEWER_PAGE, CONNECTION, "^reconnecting$", timeout=10)
    site.start()
    browser.wait_for(VIEWER_PAGE, CONNECTION, "^connected$", timeout=15)
    client.close()
    client = Client(site.port)
    sessions = client.call(CONTROLLER + "GetSessions").sessions
    assert [(s.session_token.token, [v.info.instance_id.id for v in s.viewers])
            for s in sessions] == [(token, [viewer])]
    client.close()
