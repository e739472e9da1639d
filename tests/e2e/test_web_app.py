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
from support.ddp_receiver import DdpReceiver
from support.launcher import Launcher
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


@pytest.mark.parametrize("path,type_", [
    ("/", "text/html; charset=utf-8"),
    ("/control/", "text/html; charset=utf-8"),
    ("/assets/viewer.js", "text/javascript; charset=utf-8"),
    ("/assets/app.css", "text/css; charset=utf-8"),
    ("/icon.svg", "image/svg+xml"),
    ("/manifest.webmanifest", "application/manifest+json"),
])
def test_built_pages_are_served_with_their_types_and_gzip_copies(make_server, path, type_):
    import gzip
    import http.client
    s = make_server(frontend_dir=SITE)
    assert wait_port(s.frontend_port)

    def get(headers):
        conn = http.client.HTTPConnection("127.0.0.1", s.frontend_port, timeout=10)
        try:
            conn.request("GET", path, headers=headers)
            r = conn.getresponse()
            return r.status, r.getheader("Content-Type"), r.getheader("Content-Encoding"), \
                r.getheader("Vary"), r.read()
        finally:
            conn.close()

    status, got_type, coding, vary, plain = get({})
    assert (status, got_type, coding, vary) == (200, type_, None, "Accept-Encoding")
    status, got_type, coding, vary, packed = get({"Accept-Encoding": "gzip, deflate, br"})
    assert (status, got_type, coding, vary) == (200, type_, "gzip", "Accept-Encoding")
    assert gzip.decompress(packed) == plain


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
    # The QR code carries the page's own address, token included.
    assert browser.attr(VIEWER_PAGE, "#qr", "data-text") == browser.url(VIEWER_PAGE)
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


CONTROL_PAGE = "control"


def count(browser, page, selector):
    return browser.evaluate(page, f"document.querySelectorAll('{selector}').length")


def test_controller_page_lists_sessions_keeps_its_id_and_shows_refusals(site, browser, pulse):
    browser.open(VIEWER_PAGE, site.page())
    token = browser.wait_for(VIEWER_PAGE, "[data-testid=session-token]", ".+")
    c = CONTROL_PAGE
    browser.open(c, site.page("/control/"), 1200, 900)
    # With no session in its address the page watches the first one listed.
    browser.wait_for(c, "[data-testid=sessions]", token)
    browser.wait_for(c, "[data-testid=session]", f"^{token}$")
    assert f"session={token}" in browser.url(c)
    me = browser.text(c, "[data-testid=controller-id]")
    assert me

    browser.click(c, "[data-testid=add-input]")
    browser.click(c, "[data-testid=add-input]")
    error = browser.wait_for(c, "#add-input-error", ".+")
    assert error in ("input stream already exists", "failed to create input stream"), error

    browser.close_page(c)
    browser.open(c, site.page("/control/"), 1200, 900)
    assert browser.wait_for(c, "[data-testid=controller-id]", ".+") == me
    browser.close_page(c)


def test_controller_page_builds_watches_and_takes_down_a_graph(site, browser, pulse):
    from support.pty_board import PtyBoard
    client = Client(site.port)
    probe = client.channel.unary_unary(
        CONTROLLER + "ListAudioDevices", request_serializer=pb.ListAudioDevicesRequest.SerializeToString,
        response_deserializer=pb.AudioDevices.FromString)
    try:
        probe(pb.ListAudioDevicesRequest(), timeout=10)
    except grpc.RpcError as e:
        if e.code() == grpc.StatusCode.UNIMPLEMENTED:
            pytest.skip("this server does not implement the controller API yet")
        raise
    browser.open(VIEWER_PAGE, site.page())
    token = browser.wait_for(VIEWER_PAGE, "[data-testid=session-token]", ".+")
    browser.open(CONTROL_PAGE, site.page("/control/", f"&session={token}"), 1200, 900)
    c = CONTROL_PAGE
    browser.wait_for(c, "[data-testid=watch-state]", "^live$")
    browser.wait_for(c, "[data-testid=device-select]", "default")
    browser.select(c, "[data-testid=device-select]", "default")

    browser.click(c, "[data-testid=add-input]")
    browser.wait_for(c, "[data-testid=input-level]", r"^-?\d", attribute="data-dbfs")
    browser.click(c, "[data-testid=add-spectral]")
    browser.click(c, "[data-testid=add-tempo]")
    wait_until(lambda: count(browser, c, "[data-testid=analyzer]") == 2, 10, "two analyzers")
    browser.click(c, "[data-testid=subscribe-all]")
    browser.wait_for(VIEWER_PAGE, SPECTRUM, ".", attribute="data-values")

    # The level meter follows the sound; the analyzers report their rates.
    playing = pulse.play(tone(440, 3.0, amplitude=0.5), wait=False)
    browser.wait_for(c, "[data-testid=input-level]", r"^-[0-9]\.", attribute="data-dbfs")
    # The spectral analyzer runs at about 60 a second; the tempo analyzer,
    # listed before or after it by its id, at about 28.
    rates = browser.evaluate(c, "[...document.querySelectorAll('[data-testid=analyzer-rate]')]"
                                ".map(e => parseFloat(e.textContent))")
    assert len(rates) == 2 and max(rates) > 30, rates
    playing.wait(30)
    pulse.play(silence(1.0), wait=False)
    browser.wait_for(c, "[data-testid=input-level]", r"^-([6-9]\d|1\d\d)\.", attribute="data-dbfs")

    # A refused call shows its status next to the button that made it.
    browser.click(c, "[data-testid=remove-input]")
    error = browser.wait_for(c, "[data-testid=input] .error", ".+")
    assert "analyzer" in error.lower() or "use" in error.lower(), error

    # Lights on a board at the end of a pseudo-terminal.
    with PtyBoard() as board:
        browser.fill(c, "[data-testid=lights-port]", board.path)
        browser.fill(c, "[data-testid=strip-leds]", 10)
        browser.click(c, "[data-testid=connect-lights]")
        browser.wait_for(c, "[data-testid=lights-state]", "^connected$")
        assert board.wait_for_colors(5, timeout=10)
        browser.click(c, "[data-testid=disconnect-lights]")
        wait_until(lambda: count(browser, c, "[data-testid=lights-connection]") == 0, 10,
                   "the lights to go")

    # A network strip with an effect, drawn live from its last frame.
    rx = DdpReceiver()
    playing = pulse.play(tone(440, 1.0, amplitude=0.9) * 10, wait=False)
    try:
        browser.fill(c, "[data-testid=lights-port]", "")
        browser.fill(c, "[data-testid=lights-target]", f"ddp://127.0.0.1:{rx.port}")
        browser.fill(c, "[data-testid=strip-leds]", 120)
        browser.select(c, "[data-testid=lights-effect]", "meter")
        browser.fill(c, "[data-testid=lights-colors]", "#ff0000")
        browser.click(c, "[data-testid=connect-lights]")
        browser.wait_for(c, "[data-testid=lights-state]", "^connected$")
        lit_cells = ("[...document.querySelectorAll('[data-testid=lights-preview] .pixel')]"
                     ".filter(e => e.dataset.color === '#ff0000').length")
        wait_until(lambda: browser.evaluate(c, lit_cells) > 0, 10, "a lit preview")
        assert browser.evaluate(
            c, "document.querySelectorAll('[data-testid=lights-preview] .pixel').length") == 64
        assert "meter" in browser.text(c, "[data-testid=lights-connection] > .dim")
        assert rx.wait_for(any, timeout=5) is not None
        browser.click(c, "[data-testid=disconnect-lights]")
        wait_until(lambda: count(browser, c, "[data-testid=lights-connection]") == 0, 10,
                   "the network lights to go")
    finally:
        playing.stop()
        rx.close()

    while count(browser, c, "[data-testid=remove-analyzer]"):
        before = count(browser, c, "[data-testid=remove-analyzer]")
        browser.click(c, "[data-testid=remove-analyzer]")
        wait_until(lambda: count(browser, c, "[data-testid=remove-analyzer]") < before, 10,
                   "an analyzer to go")
    browser.click(c, "[data-testid=remove-input]")
    wait_until(lambda: count(browser, c, "[data-testid=input]") == 0, 10, "the input to go")

    get_graph = client.channel.unary_unary(
        CONTROLLER + "GetSessionGraph", request_serializer=pb.GetSessionGraphRequest.SerializeToString,
        response_deserializer=pb.SessionGraph.FromString)
    graph = get_graph(pb.GetSessionGraphRequest(), metadata=metadata(token, "check"), timeout=10)
    assert not (graph.inputs or graph.analyzers or graph.subscriptions or graph.lights)
    client.close()


def test_controller_page_asks_for_the_controller_key_once_and_keeps_it(pulse, browser):
    s = Site.__new__(Site)
    s.env, s.port, s.frontend_port = pulse.env, free_port(), free_port()
    s.server = ServerProcess(env=s.env, port=s.port, frontend_port=s.frontend_port,
                             frontend_dir=SITE, controller_key="k3y")
    s.server.start()
    try:
        assert wait_port(s.frontend_port)
        browser.open(VIEWER_PAGE, s.page())
        token = browser.wait_for(VIEWER_PAGE, "[data-testid=session-token]", ".+")
        c = CONTROL_PAGE
        # Answered with the key, the refused call is repeated and goes through.
        browser.open(c, s.page("/control/"), 1200, 900, answer="k3y")
        browser.wait_for(c, "[data-testid=sessions]", token)
        # Kept across reloads: a page that would answer wrongly is never asked.
        browser.open(c, s.page("/control/"), 1200, 900, answer="wrong")
        browser.wait_for(c, "[data-testid=sessions]", token)
        browser.close_page(c)
    finally:
        s.kill()


def test_the_launchers_printed_address_opens_the_controller_page_authorised(
        pulse, browser, tmp_path):
    port, frontend = free_port(), free_port()
    launcher = Launcher("--port", str(port), "--frontend-port", str(frontend),
                        "--frontend-dir", SITE, "--bind", "127.0.0.1", env=pulse.env,
                        state=tmp_path)
    try:
        key = launcher.printed_key()
        address = launcher.wait_line("controller address: ").split(": ", 1)[1]
        assert address == f"http://127.0.0.1:{frontend}/control/?port={port}#key={key}"
        browser.open(VIEWER_PAGE, f"http://127.0.0.1:{frontend}/?port={port}")
        token = browser.wait_for(VIEWER_PAGE, "[data-testid=session-token]", ".+")
        c = CONTROL_PAGE
        # A page that asked would be answered wrongly.
        browser.open(c, address, 1200, 900, answer="wrong")
        browser.wait_for(c, "[data-testid=sessions]", token)
        url = browser.url(c)
        assert key not in url and "#" not in url, url
        # Kept as a typed key is: the plain address is authorised too.
        browser.open(c, f"http://127.0.0.1:{frontend}/control/?port={port}", 1200, 900,
                     answer="wrong")
        browser.wait_for(c, "[data-testid=sessions]", token)
        browser.close_page(c)
        browser.close_page(VIEWER_PAGE)
        launcher.signal(signal.SIGTERM)
        assert launcher.wait(timeout=10) == 0
    finally:
        launcher.kill()


def test_controller_page_shows_the_beat_and_a_session_that_is_gone(pulse, browser):
    s = Site.__new__(Site)
    s.env, s.port, s.frontend_port = pulse.env, free_port(), free_port()
    s.server = ServerProcess(env=s.env, port=s.port, frontend_port=s.frontend_port,
                             frontend_dir=SITE, viewer_timeout=1)
    s.server.start()
    client = Client(s.port)
    try:
        assert wait_port(s.frontend_port)
        browser.open(VIEWER_PAGE, s.page())
        token = browser.wait_for(VIEWER_PAGE, "[data-testid=session-token]", ".+")
        md = metadata(token, "test")
        source = client.call(CONTROLLER + "AddAudioInputStream", md=md).input_descriptor
        tracker = client.call(CONTROLLER + "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
            analyzer=apb.AudioAnalyzer(beat_tracking=apb.BeatTrackingAudioAnalyzer()),
            input_descriptor=source), md=md).audio_analyzer_descriptor
        c = CONTROL_PAGE
        browser.open(c, s.page("/control/", f"&session={token}"), 1200, 900)
        browser.wait_for(c, "[data-testid=analyzer-bpm]", "^— BPM$")
        playing = pulse.play(clicks(120, 12.0), wait=False)
        try:
            # The tracker's tempo and confidence, and a lamp flashing on its beats.
            browser.wait_for(c, "[data-testid=analyzer-bpm]", "^1(19|20|21) BPM$", timeout=20)
            browser.wait_for(c, "[data-testid=analyzer-confidence]", r"^\d+% sure$")
            first = int(browser.attr(c, "[data-testid=beat-lamp]", "data-beats"))
            time.sleep(2.0)
            flashes = int(browser.attr(c, "[data-testid=beat-lamp]", "data-beats")) - first
            assert 3 <= flashes <= 5, flashes  # two beats a second
        finally:
            playing.stop()

        # Once the graph and the viewer are gone the session is removed, and
        # the page says so.
        client.call(CONTROLLER + "RemoveAudioAnalyzer", pb.RemoveAudioAnalyzerRequest(
            audio_analyzer_descriptor=tracker), md=md)
        client.call(CONTROLLER + "RemoveAudioInputStream", pb.RemoveAudioInputStreamRequest(
            input_descriptor=source), md=md)
        browser.close_page(VIEWER_PAGE)
        browser.wait_for(c, "[data-testid=watch-state]", "^gone$", timeout=30)
        assert "is gone" in browser.text(c, "#watch-error")
        browser.close_page(c)
    finally:
        client.close()
        s.kill()


def test_controller_page_keeps_long_device_names_inside_their_panels(pulse, browser, tmp_path):
    long_name = "usb-" + "x" * 72 + "-cap"
    assert len(long_name) == 80
    extra = tmp_path / "long.conf"
    extra.write_text(f'pcm.{long_name} {{ type pulse server "unix:{pulse.socket}" '
                     f'device "feed.monitor"\n  hint {{ show on description "{long_name}" }}\n}}\n')
    env = dict(pulse.env, ALSA_CONFIG_PATH=pulse.env["ALSA_CONFIG_PATH"] + ":" + str(extra))
    s = Site(env)
    try:
        browser.open(VIEWER_PAGE, s.page())
        token = browser.wait_for(VIEWER_PAGE, "[data-testid=session-token]", ".+")
        c = CONTROL_PAGE
        # Everything that sticks out of its panel, and how far the page scrolls sideways.
        overflow = """(() => {
          const out = [];
          for (const panel of document.querySelectorAll('section')) {
            const p = panel.getBoundingClientRect();
            for (const e of panel.querySelectorAll('select, input, button')) {
              const r = e.getBoundingClientRect();
              if (r.width && (r.left < p.left - 0.5 || r.right > p.right + 0.5))
                out.push(e.getAttribute('data-testid') || e.id || e.tagName);
            }
          }
          return [out, document.documentElement.scrollWidth - innerWidth];
        })()"""
        for width in (390, 1200):
            browser.open(c, s.page("/control/", f"&session={token}"), width, 900)
            browser.wait_for(c, "[data-testid=device-select]", long_name)
            browser.wait_for(c, "[data-testid=output-device-select]", long_name)
            assert browser.evaluate(c, overflow) == [[], 0], width
            browser.close_page(c)
    finally:
        s.kill()
