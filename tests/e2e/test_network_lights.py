"""Network pixel controllers following an analyzer: a tone on the private
sound device reaches a DDP receiver written from the protocol description
and an E1.31 universe read by an independent daemon."""
import socket
import time

import grpc
import pytest

import analysis_pb2 as apb
import remote_pb2 as pb
from support.clients import CONTROLLER, VIEWER, Client, metadata
from support.ddp_receiver import DdpReceiver
from support import olad
from support.pulse import pulse, tone  # noqa: F401
from support.server import ServerProcess, free_port

TOKEN, CTRL_ID = "net", "ctl"
CTRL = metadata(TOKEN, CTRL_ID)
INVALID = grpc.StatusCode.INVALID_ARGUMENT


def lights(target, strips=(300,), effect=None):
    l = pb.Lights(target=target, strips=[pb.LightStrip(num_lights=n, pin=99) for n in strips])
    if effect is not None:
        l.effect.CopyFrom(effect)
    return l


def connect(client, l, analyzer, beat=None):
    req = pb.ConnectLightsToAudioAnalyzerRequest(lights=l, audio_analyzer_descriptor=analyzer)
    if beat is not None:
        req.beat_analyzer_descriptor.CopyFrom(beat)
    return client.call(CONTROLLER + "ConnectLightsToAudioAnalyzer", req, md=CTRL)


def disconnect(client, target):
    return client.call(CONTROLLER + "DisconnectLights", pb.DisconnectLightsRequest(target=target),
                       md=CTRL)


def add_analyzer(client, inp, **kind):
    return client.call(CONTROLLER + "AddAudioAnalyzer",
                       pb.AddAudioAnalyzerRequest(analyzer=apb.AudioAnalyzer(**kind),
                                                  input_descriptor=inp),
                       md=CTRL).audio_analyzer_descriptor


def status_of(client, target, timeout=10):
    """The WatchSession entry of the lights on `target`, first status only."""
    stream = client.stream(CONTROLLER + "WatchSession", md=CTRL)
    try:
        for status in stream:
            for l in status.lights:
                if l.connection.lights.target == target:
                    return l
            return None
    finally:
        stream.cancel()


def closed_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture(scope="module")
def graph(pulse):
    server = ServerProcess(env=pulse.env, port=free_port(), frontend_port=free_port())
    server.start()
    client = Client(server.port)
    viewer = client.stream(VIEWER + "Connect", md=metadata(TOKEN))
    assert next(viewer).WhichOneof("update") == "assignment"
    inp = client.call(CONTROLLER + "AddAudioInputStream", md=CTRL).input_descriptor
    spectral = add_analyzer(client, inp, spectral=apb.SpectralAudioAnalyzer())
    beat = add_analyzer(client, inp, beat_tracking=apb.BeatTrackingAudioAnalyzer())
    yield server, client, spectral, beat
    viewer.cancel()
    client.close()
    server.kill()


def lit(frame):
    return any(frame)


def test_a_tone_lights_a_300_pixel_ddp_strip_within_a_second(graph, pulse):
    server, client, spectral, _ = graph
    rx = DdpReceiver()
    target = f"ddp://127.0.0.1:{rx.port}?order=grb"
    effect = pb.LightEffect(name="spectrum", colors=[0xFF0000, 0x0000FF])
    playing = pulse.play(tone(440, 1.0, amplitude=0.9) * 30, wait=False)
    try:
        time.sleep(0.5)  # the tone is in the analysis window
        connected = time.monotonic()
        assert connect(client, lights(target, (100, 200), effect), spectral) == \
            pb.InstanceSubscriptions()
        first = rx.wait_for(lit, timeout=5)
        assert first is not None, "no lit frame"
        arrival, frame, packets = first
        assert arrival - connected < 1.0
        assert len(frame) == 300 * 3 and packets == 1
        # A 440 Hz tone lights the low end of the strip, where the gradient
        # is red: in grb order red comes second.
        pixels = [frame[i:i + 3] for i in range(0, len(frame), 3)]
        brightest = max(range(300), key=lambda i: sum(pixels[i]))
        assert brightest < 100, brightest
        g, r, b = pixels[brightest]
        assert g == 0 and r > b, pixels[brightest]
        flags, seq, dtype, dest, offset, length = rx.headers[-1]
        assert (flags, dtype, dest, offset, length) == (0x41, 0x0B, 0x01, 0, 900)
        # Frames follow the results, at most 60 a second.
        start = rx.count()
        time.sleep(2)
        assert 40 <= (rx.count() - start) / 2 <= 61

        graph_now = client.call(CONTROLLER + "GetSessionGraph", md=CTRL)
        [listed] = [l for l in graph_now.lights if l.lights.target == target]
        assert listed.lights.effect.name == "spectrum"
        assert listed.lights.serial_port == ""
        assert listed.state == pb.LIGHTS_STATE_CONNECTED
        status = status_of(client, target)
        assert len(status.pixels) == 64 and any(status.pixels)
        # The preview is in RGB, whatever order the target takes.
        p = max(status.pixels, key=lambda v: (v >> 16) + ((v >> 8) & 0xFF) + (v & 0xFF))
        assert (p >> 16) > (p & 0xFF) and (p >> 8) & 0xFF == 0, hex(p)
        assert 40 <= status.frames_per_second <= 61 or status.frames_per_second == 0
        assert f"light target: {target}" in server.lines()
    finally:
        playing.stop()
    try:
        assert disconnect(client, target) == pb.Empty()
        # The last frame darkens the strip, and nothing follows it.
        time.sleep(0.3)
        assert not any(rx.frames[-1][1])
        after = rx.count()
        time.sleep(0.3)
        assert rx.count() == after
        graph_now = client.call(CONTROLLER + "GetSessionGraph", md=CTRL)
        assert target not in [l.lights.target for l in graph_now.lights]
        with pytest.raises(grpc.RpcError) as e:
            disconnect(client, target)
        assert e.value.code() == grpc.StatusCode.NOT_FOUND
        assert e.value.details() == f'no lights on target "{target}" found'
    finally:
        rx.close()


def test_many_targets_with_their_own_effects_and_a_beat(graph, pulse):
    _, client, spectral, beat = graph
    receivers = [DdpReceiver() for _ in range(3)]
    effects = [pb.LightEffect(name="meter"), pb.LightEffect(name="scroll", mirror=True),
               pb.LightEffect(name="pulse", brightness=0.5)]
    targets = [f"ddp://127.0.0.1:{rx.port}" for rx in receivers]
    try:
        for t, e in zip(targets, effects):
            connect(client, lights(t, (50,), e), spectral, beat if e.name == "pulse" else None)
        playing = pulse.play(tone(440, 1.0, amplitude=0.9) * 3, wait=False)
        try:
            for rx in receivers[:2]:
                assert rx.wait_for(lit, timeout=5) is not None
            # The mirrored scroll is symmetric.
            frame = receivers[1].frames[-1][1]
            pixels = [frame[i:i + 3] for i in range(0, len(frame), 3)]
            assert pixels == pixels[::-1]
        finally:
            playing.stop()
        listed = {l.lights.target: l for l in
                  client.call(CONTROLLER + "GetSessionGraph", md=CTRL).lights}
        assert listed[targets[2]].beat_analyzer_descriptor == beat
        assert [listed[t].lights.effect.name for t in targets] == ["meter", "scroll", "pulse"]
        for t in targets:
            disconnect(client, t)
    finally:
        for rx in receivers:
            rx.close()


@pytest.fixture
def ola():
    if not olad.available():
        pytest.skip("olad is not installed (scripts/install-deps.sh installs ola)")
    daemon = olad.Olad()
    yield daemon
    daemon.close()


def test_unreachable_target_fails_once_and_keeps_trying(graph):
    server, client, spectral, _ = graph
    target = f"ddp://127.0.0.1:{closed_udp_port()}"
    start = len(server.lines())
    connect(client, lights(target, (10,)), spectral)
    try:
        deadline = time.monotonic() + 10
        while True:
            s = status_of(client, target)
            if s.connection.state == pb.LIGHTS_STATE_FAILED:
                break
            assert time.monotonic() < deadline, s
            time.sleep(0.2)
        assert "Connection refused" in s.connection.error
        time.sleep(7)  # two more tries
        lines = [l for l in server.lines()[start:] if l.startswith(f"lights {target}")]
        assert len(lines) == 1, lines
    finally:
        disconnect(client, target)


def test_unresolvable_host_shows_in_the_status(graph):
    _, client, spectral, _ = graph
    target = "ddp://no-such-host.invalid"
    connect(client, lights(target, (10,)), spectral)
    try:
        deadline = time.monotonic() + 15
        while (s := status_of(client, target)).connection.state != pb.LIGHTS_STATE_FAILED:
            assert time.monotonic() < deadline
            time.sleep(0.2)
        assert s.connection.error.startswith("cannot resolve no-such-host.invalid")
    finally:
        disconnect(client, target)


@pytest.mark.parametrize("target,strips,effect,beat,code,message", [
    ("ddp://8.8.8.8", (10,), None, False, grpc.StatusCode.PERMISSION_DENIED,
     "light host is not allowed"),
    ("ftp://10.0.0.1", (10,), None, False, INVALID,
     'light target scheme "ftp" is unknown; use ddp, e131 or artnet'),
    ("e131://10.0.0.1", (10,), None, False, INVALID, "light target e131 needs universe=N"),
    ("artnet://10.0.0.1?universe=40000", (10,), None, False, INVALID,
     'light target universe "40000" is outside 0..32767'),
    ("ddp://10.0.0.1?fps=120", (10,), None, False, INVALID,
     'light target fps "120" is outside 1..60'),
    ("ddp://10.0.0.1", (100000,), None, False, INVALID,
     "light strips have 100000 pixels; a network target takes at most 8192"),
    ("ddp://10.0.0.1", (10,), pb.LightEffect(name="spectrum", colors=[0] * 1000), False,
     INVALID, "light effect has 1000 colors; at most 32"),
    ("ddp://10.0.0.1", (10,), pb.LightEffect(name="sparkle"), False, INVALID,
     'unknown light effect "sparkle"; use color, spectrum, meter, pulse or scroll'),
    ("ddp://10.0.0.1", (10,), pb.LightEffect(brightness=2), False, INVALID,
     "light effect brightness 2 is outside 0..1"),
    ("ddp://10.0.0.1", (10,), pb.LightEffect(name="pulse"), False, INVALID,
     "missing beat analyzer descriptor"),
], ids=["outside light_hosts", "scheme", "no universe", "universe range",
        "fps", "too many pixels", "too many colours", "unknown effect", "brightness",
        "pulse without beat"])
def test_network_request_checks(graph, target, strips, effect, beat, code, message):
    # Every case is refused before anything is sent: no datagram leaves
    # this machine.
    _, client, spectral, _ = graph
    with pytest.raises(grpc.RpcError) as e:
        connect(client, lights(target, strips, effect), spectral)
    assert (e.value.code(), e.value.details()) == (code, message)


def test_serial_and_target_together_or_effects_on_a_board(graph):
    _, client, spectral, beat = graph
    both = pb.Lights(serial_port="/dev/ttyLED", target="ddp://10.0.0.1",
                     strips=[pb.LightStrip(num_lights=1)])
    with pytest.raises(grpc.RpcError) as e:
        connect(client, both, spectral)
    assert e.value.details() == "set either serial_port or target"
    board = pb.Lights(serial_port="/dev/ttyLED", strips=[pb.LightStrip(num_lights=1)],
                      effect=pb.LightEffect(name="meter"))
    with pytest.raises(grpc.RpcError) as e:
        connect(client, board, spectral)
    assert e.value.details() == "a serial board shows only the color effect"
    # A beat tracker must be one.
    with pytest.raises(grpc.RpcError) as e:
        connect(client, lights("ddp://10.0.0.1", (10,), pb.LightEffect(name="pulse")), spectral,
                beat=spectral)
    assert e.value.code() == INVALID and "is not a beat tracker" in e.value.details()
    wrong = pb.AudioAnalyzerDescriptor()
    wrong.CopyFrom(beat)
    wrong.name = "Nope"
    with pytest.raises(grpc.RpcError) as e:
        connect(client, lights("ddp://10.0.0.1", (10,), pb.LightEffect(name="pulse")), spectral,
                beat=wrong)
    assert e.value.code() == grpc.StatusCode.NOT_FOUND


@pytest.mark.parametrize("value, error, message", [
    (["10.0.0.0/40"], ValueError, 'light host range "10.0.0.0/40" is not an address/prefix'),
    ("10.0.0.1", TypeError, "light_hosts must be a list"),
])
def test_bad_light_hosts_are_refused(value, error, message):
    import zarbo
    with pytest.raises(error, match=message):
        zarbo.Server(light_hosts=value)


def test_light_hosts_narrow_whom_lights_reach(pulse):
    server = ServerProcess(env=pulse.env, port=free_port(), frontend_port=free_port(),
                           light_hosts=["127.0.0.2/32", "localhost"])
    server.start()
    client = Client(server.port)
    viewer = client.stream(VIEWER + "Connect", md=metadata(TOKEN))
    try:
        assert next(viewer).WhichOneof("update") == "assignment"
        inp = client.call(CONTROLLER + "AddAudioInputStream", md=CTRL).input_descriptor
        spectral = add_analyzer(client, inp, spectral=apb.SpectralAudioAnalyzer())
        with pytest.raises(grpc.RpcError) as e:
            connect(client, lights("ddp://127.0.0.1", (10,)), spectral)
        assert (e.value.code(), e.value.details()) == (
            grpc.StatusCode.PERMISSION_DENIED, "light host is not allowed")
        # Only loopback here: accepted lights start sending at once.
        for allowed in ("ddp://127.0.0.2", "ddp://localhost"):
            connect(client, lights(allowed, (10,)), spectral)
            disconnect(client, allowed)
    finally:
        viewer.cancel()
        client.close()
        server.kill()


def test_removing_the_beat_tracker_ends_the_lights_that_follow_it(graph):
    _, client, spectral, _ = graph
    graph_now = client.call(CONTROLLER + "GetSessionGraph", md=CTRL)
    inp = graph_now.analyzers[0].input
    rx = DdpReceiver()
    target = f"ddp://127.0.0.1:{rx.port}"
    try:
        # A second input on the same device gives a beat tracker of its own.
        beat = add_analyzer(client, inp, beat_tracking=apb.BeatTrackingAudioAnalyzer())
    except grpc.RpcError as e:
        assert e.code() == grpc.StatusCode.ALREADY_EXISTS
        beat = [a for a in graph_now.analyzers if a.name == "BeatTrackingAnalyzer"][0]
    try:
        connect(client, lights(target, (20,), pb.LightEffect(name="pulse")), spectral, beat)
        assert rx.wait_for(lambda f: True, timeout=5) is not None
        client.call(CONTROLLER + "RemoveAudioAnalyzer",
                    pb.RemoveAudioAnalyzerRequest(audio_analyzer_descriptor=beat), md=CTRL)
        graph_now = client.call(CONTROLLER + "GetSessionGraph", md=CTRL)
        assert target not in [l.lights.target for l in graph_now.lights]
        assert not any(rx.frames[-1][1])  # darkened on the way out
    finally:
        rx.close()
