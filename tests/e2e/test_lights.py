"""LED strips following a spectral analyzer: from the controller call through
the real ALSA path of a private sound server to boards on pseudo-terminals."""
import time

import grpc
import pytest

import analysis_pb2 as apb
import remote_pb2 as pb
from support.clients import CONTROLLER, VIEWER, Client, metadata
from support.pty_board import PtyBoard
from support.pulse import pulse, tone  # noqa: F401
from support.server import ServerProcess, free_port

TOKEN, CTRL_ID = "lite", "ctl"
CTRL = metadata(TOKEN, CTRL_ID)
BLACK = (0, 0, 0)
STRIPS_A = [(13, 60)]                 # (pin, LEDs)
STRIPS_B = [(-1, 10), (5, 300)]
# Bytes board B sends right after accepting; the drain must swallow them or
# they would be taken for the configuration echoes.
STRAY = b"\x04\x07\x02"


def quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def shown(d):
    i = d.input
    return (f"(Some(AudioInputDescriptor {{ backend: {quote(i.backend)}, "
            f"device: {quote(i.device)}, host: {quote(i.host)} }}) -> [ANALYZER,{d.name}])")


def lights(path, strips):
    return pb.Lights(serial_port=path,
                     strips=[pb.LightStrip(pin=p, num_lights=n) for p, n in strips])


def connect_lights(client, path, strips, descriptor, md=CTRL):
    return client.call(CONTROLLER + "ConnectLightsToAudioAnalyzer",
                       pb.ConnectLightsToAudioAnalyzerRequest(
                           lights=lights(path, strips), audio_analyzer_descriptor=descriptor),
                       md=md)


def expected_configuration(strips):
    out = bytes([0x02]) + len(strips).to_bytes(4, "little", signed=True)
    for pin, n in strips:
        out += pin.to_bytes(1, "little", signed=True) + n.to_bytes(4, "little", signed=True)
    return out


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)


@pytest.fixture(scope="module")
def graph(pulse):
    """A server recording the private sound server, with one session holding
    an input and a spectral analyzer."""
    server = ServerProcess(env=pulse.env, port=free_port(), frontend_port=free_port())
    server.start()
    client = Client(server.port)
    viewer = client.stream(VIEWER + "Connect", md=metadata(TOKEN))
    assert next(viewer).WhichOneof("update") == "assignment"
    inp = client.call(CONTROLLER + "AddAudioInputStream", md=CTRL).input_descriptor
    analyzer = client.call(
        CONTROLLER + "AddAudioAnalyzer",
        pb.AddAudioAnalyzerRequest(analyzer=apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer()),
                                   input_descriptor=inp),
        md=CTRL).audio_analyzer_descriptor
    yield server, client, analyzer
    viewer.cancel()
    client.close()
    server.kill()


@pytest.fixture(scope="module")
def boards(graph, pulse):
    """Two boards on the one analyzer, connected while a loud tone plays, so
    the handshake (about 11 s) happens once for every test that reads them."""
    server, client, analyzer = graph
    a, b = PtyBoard(), PtyBoard(after_accept=STRAY)
    start = len(server.lines())
    playing = pulse.play(tone(440, 1.0, amplitude=0.9) * 60, wait=False)
    try:
        for board, strips in ((a, STRIPS_A), (b, STRIPS_B)):
            assert connect_lights(client, board.path, strips, analyzer) == pb.InstanceSubscriptions()
        for board in (a, b):
            assert board.wait_for_colors(5 + 30, timeout=40), board.snapshot()
        yield a, b, playing, start
    finally:
        playing.stop()
        a.close()
        b.close()


def test_each_board_gets_its_own_handshake_and_configuration(graph, boards):
    server, _, analyzer = graph
    a, b, _, start = boards
    lines = server.lines()[start:]
    for board, strips in ((a, STRIPS_A), (b, STRIPS_B)):
        received, colors = board.snapshot()
        # One connection request, accepted at once, then the strips.
        assert board.connect_requests == 1
        config = expected_configuration(strips)
        assert received[:1 + len(config)] == b"\x00" + config
        # Then one colour frame per colour (the last may still be arriving).
        frames = received[1 + len(config):]
        assert len(frames) // 4 == len(colors)
        assert frames[:4 * len(colors):4] == b"\x03" * len(colors)
        assert f"light serial port: {board.path}" in lines
        assert f"opening serial port: {quote(board.path)}" in lines
    assert f'["{CTRL_ID}"] connect leds to analyzer {shown(analyzer)} in session "{TOKEN}"' in lines
    assert "num light strips: 1" in lines and "num light strips: 2" in lines
    for line in ("connected to device", "drained input buffer", "device is configured..."):
        assert lines.count(line) == 2, line
    assert not [l for l in lines if l.startswith(("connect failed", "configure failed", "failed to update"))]


def test_five_black_colours_then_the_tone_then_black_again(boards):
    a, b, playing, _ = boards
    # The tone played all through the handshake: the queue's initial black
    # colours come first, then colours of the tone.
    for board in (a, b):
        colors = board.snapshot()[1]
        assert colors[:5] == [BLACK] * 5
        assert BLACK not in colors[5:35], colors[:40]

    playing.stop()
    for board in (a, b):
        seen = len(board.snapshot()[1])
        # Once the sound is gone the strips go dark and stay dark.
        wait_until(lambda: board.snapshot()[1][seen:].count(BLACK) >= 1, 5, "a black colour")
        first_black = seen + board.snapshot()[1][seen:].index(BLACK)
        assert board.wait_for_colors(first_black + 30, timeout=10)
        assert board.snapshot()[1][first_black:first_black + 30] == [BLACK] * 30


def test_a_stalled_board_does_not_hold_up_the_other(boards):
    a, b, _, _ = boards
    b.silent = True
    try:
        # B's thread waits for an acknowledgement that never comes (it took
        # at most the colour in flight); A's goes on.
        stalled = len(b.snapshot()[1])
        assert a.wait_for_colors(len(a.snapshot()[1]) + 60, timeout=10)
        assert len(b.snapshot()[1]) <= stalled + 1
    finally:
        b.silent = False
    # The acknowledgement it was waiting for lets it go on.
    resumed = len(b.snapshot()[1])
    b.send(b"\x04")
    assert b.wait_for_colors(resumed + 10, timeout=5)


@pytest.mark.parametrize("kind,reason", [
    ("missing", "No such file or directory"),
    ("file", "not a character device"),
    ("directory", "not a character device"),
    ("not a terminal", "not a terminal"),
])
def test_an_unusable_serial_path_is_refused_before_anything_starts(
        graph, tmp_path, kind, reason):
    server, client, analyzer = graph
    path = {
        "missing": str(tmp_path / "nothing-here"),
        "file": str(tmp_path / "regular"),
        "directory": str(tmp_path),
        "not a terminal": "/dev/null",
    }[kind]
    if kind == "file":
        (tmp_path / "regular").write_bytes(b"")
    start = len(server.lines())
    with pytest.raises(grpc.RpcError) as e:
        connect_lights(client, path, STRIPS_A, analyzer)
    assert e.value.code() == grpc.StatusCode.FAILED_PRECONDITION
    assert e.value.details().startswith("serial port is not available: ")
    assert reason in e.value.details()
    server.wait_line(f"error: serial port is not available: {reason}", start=start)
    lines = server.lines()[start:]
    opened = lines.index(f"opening serial port: {quote(path)}")
    assert lines.index(f"error: serial port is not available: {reason}") > opened
    graph_now = client.call(CONTROLLER + "GetSessionGraph", md=CTRL)
    assert path not in [l.lights.serial_port for l in graph_now.lights]  # nothing added


def unknown(analyzer):
    d = pb.AudioAnalyzerDescriptor()
    d.CopyFrom(analyzer)
    d.name = "Nope"
    return d


GOOD = lights("/dev/ttyLED", STRIPS_A)
INVALID, NOT_FOUND = grpc.StatusCode.INVALID_ARGUMENT, grpc.StatusCode.NOT_FOUND


@pytest.mark.parametrize("request_of,md,code,message", [
    (lambda d: dict(audio_analyzer_descriptor=d), CTRL, INVALID, "missing lights"),
    # Port and strips both missing: the port is reported.
    (lambda d: dict(lights=pb.Lights(), audio_analyzer_descriptor=d), CTRL, INVALID,
     "missing light serial connection port"),
    (lambda d: dict(lights=pb.Lights(serial_port="/dev/ttyLED"), audio_analyzer_descriptor=d),
     CTRL, INVALID, "no light strips"),
    (lambda d: dict(lights=GOOD), CTRL, INVALID, "missing audio analyzer descriptor"),
    (lambda d: dict(lights=GOOD, audio_analyzer_descriptor=d), metadata(instance=CTRL_ID),
     INVALID, 'missing "session-token" metadata'),
    (lambda d: dict(lights=GOOD, audio_analyzer_descriptor=d), metadata("nope", CTRL_ID),
     NOT_FOUND, 'session "nope" does not exist'),
    (lambda d: dict(lights=GOOD, audio_analyzer_descriptor=unknown(d)), CTRL, NOT_FOUND,
     lambda d: f"no audio analyzer {shown(unknown(d))} found"),
], ids=["no lights", "no port", "no strips", "no descriptor", "no token", "unknown session",
        "unknown analyzer"])
def test_request_checks(graph, request_of, md, code, message):
    server, client, analyzer = graph
    if callable(message):
        message = message(analyzer)
    start = len(server.lines())
    with pytest.raises(grpc.RpcError) as e:
        client.call(CONTROLLER + "ConnectLightsToAudioAnalyzer",
                    pb.ConnectLightsToAudioAnalyzerRequest(**request_of(analyzer)), md=md)
    assert (e.value.code(), e.value.details()) == (code, message)
    # A refused request starts no lights.
    assert not [l for l in server.lines()[start:] if l.startswith("light serial port")]
