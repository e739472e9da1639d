"""Time travelling with results: capture times on every result, the server's
clock for viewers and controllers, and the session's playout delay."""
import concurrent.futures
import threading
import time

import grpc
import pytest

import analysis_pb2 as apb
import remote_pb2 as pb
from support.clients import CONTROLLER, VIEWER, Client, metadata
from support.pulse import RATE, clicks, pulse, silence  # noqa: F401


def now_us():
    return time.time_ns() // 1000


@pytest.fixture
def served(make_server):
    # The launcher's default delay; the module's own is 0.
    server = make_server(playout_delay_ms=100)
    client = Client(server.port)
    yield server, client
    client.close()


class Updates:
    """Reads a viewer stream on a thread and keeps every update."""

    def __init__(self, stream):
        self.stream = stream
        self.items = []
        self.cond = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            for u in self.stream:
                with self.cond:
                    self.items.append((now_us(), u))
                    self.cond.notify_all()
        except grpc.RpcError:
            pass

    def of(self, case):
        with self.cond:
            return [(at, getattr(u, case)) for at, u in self.items if u.WhichOneof("update") == case]

    def wait_for(self, case, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                got = [(at, getattr(u, case)) for at, u in self.items if u.WhichOneof("update") == case]
                if predicate(got):
                    return got
                left = deadline - time.monotonic()
                assert left > 0, f"timed out waiting for {case}: {[u.WhichOneof('update') for _, u in self.items]}"
                self.cond.wait(min(left, 0.2))


@pytest.mark.parametrize("service", [VIEWER, CONTROLLER])
def test_sync_clock_answers_on_the_machines_clock_without_metadata(served, service):
    _, client = served
    for _ in range(20):
        sent = now_us()
        r = client.call(service + "SyncClock", pb.SyncClockRequest(client_send_us=sent))
        back = now_us()
        assert r.client_send_us == sent
        # Client and server share the clock here: the server's times lie
        # within the round trip, in order.
        assert sent <= r.server_receive_us <= r.server_send_us <= back


def test_a_sync_clock_flood_is_answered_and_leaves_the_server_serving(served):
    server, client = served
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answers = list(pool.map(
            lambda i: client.call(VIEWER + "SyncClock", pb.SyncClockRequest(client_send_us=i)).client_send_us,
            range(3000)))
    assert answers == list(range(3000))
    assert client.call(CONTROLLER + "GetSessions") is not None
    assert server.proc.poll() is None


def test_settings_default_change_and_reach_viewers_and_watchers(served):
    server, client = served
    viewer = Updates(client.stream(VIEWER + "Connect", md=metadata("play", "v1")))
    ctrl = metadata("play", "c1")

    # Right after the assignment: the default delay.
    first = viewer.wait_for("settings", lambda s: s)
    kinds = [u.WhichOneof("update") for _, u in viewer.items]
    assert kinds[:2] == ["assignment", "settings"]
    assert first[0][1].playout_delay_ms == 100
    assert client.call(CONTROLLER + "GetSessionGraph", md=ctrl).settings.playout_delay_ms == 100
    watch = client.stream(CONTROLLER + "WatchSession", md=ctrl)
    assert next(watch).graph.settings.playout_delay_ms == 100

    answer = client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=300), md=ctrl)
    assert answer.playout_delay_ms == 300
    server.wait_line('["c1"] session settings: "play" playout delay 300 ms')
    got = viewer.wait_for("settings", lambda s: len(s) >= 2)
    assert [s.playout_delay_ms for _, s in got] == [100, 300]
    assert client.call(CONTROLLER + "GetSessionGraph", md=ctrl).settings.playout_delay_ms == 300
    for status in watch:
        if status.graph.settings.playout_delay_ms == 300:
            break
    watch.cancel()

    # The same value again tells nobody; 0 (paint at once) is a value like
    # any other, and is on the wire as an empty message.
    client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=300), md=ctrl)
    client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=0), md=ctrl)
    got = viewer.wait_for("settings", lambda s: len(s) >= 3)
    time.sleep(0.3)
    assert [s.playout_delay_ms for _, s in viewer.of("settings")] == [100, 300, 0]

    # A viewer joining later is told the session's current settings, and a
    # session without a delay sends none: its streams are as they always were.
    client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=40), md=ctrl)
    late = Updates(client.stream(VIEWER + "Connect", md=metadata("play", "v2")))
    assert late.wait_for("settings", lambda s: s)[0][1].playout_delay_ms == 40
    client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=0), md=ctrl)
    later = Updates(client.stream(VIEWER + "Connect", md=metadata("play", "v3")))
    later.wait_for("assignment", lambda s: s)
    time.sleep(0.3)
    assert not later.of("settings")
    for v in (viewer, late, later):
        v.stream.cancel()


def test_without_a_delay_streams_and_graphs_are_as_before_until_one_is_set(make_server):
    server = make_server()  # the module's default: no delay
    client = Client(server.port)
    ctrl = metadata("plain", "c")
    viewer = Updates(client.stream(VIEWER + "Connect", md=metadata("plain", "v")))
    viewer.wait_for("assignment", lambda s: s)
    assert not client.call(CONTROLLER + "GetSessionGraph", md=ctrl).HasField("settings")
    time.sleep(0.3)
    assert [u.WhichOneof("update") for _, u in viewer.items] == ["assignment"]
    client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=200), md=ctrl)
    assert viewer.wait_for("settings", lambda s: s)[0][1].playout_delay_ms == 200
    assert client.call(CONTROLLER + "GetSessionGraph", md=ctrl).settings.playout_delay_ms == 200
    viewer.stream.cancel()
    client.close()


def test_a_viewer_back_under_its_id_learns_settings_changed_while_away(make_server):
    # viewer_timeout 0: a send into the vanished stream fails at once.
    server = make_server(viewer_timeout=0, playout_delay_ms=100)
    client = Client(server.port)
    md = metadata("away", "v")
    first = Updates(client.stream(VIEWER + "Connect", md=md))
    first.wait_for("settings", lambda s: s)
    first.stream.cancel()
    time.sleep(0.3)
    client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=250),
                md=metadata("away", "c"))
    back = Updates(client.stream(VIEWER + "Connect", md=md))
    # No assignment on a reconnect; the owed settings follow the first
    # message that gets through (a heartbeat within 5 s).
    got = back.wait_for("settings", lambda s: s, timeout=12)
    assert got[-1][1].playout_delay_ms == 250
    assert not back.of("assignment")
    back.stream.cancel()
    client.close()


@pytest.mark.parametrize("delay,md,code,message", [
    (-1, metadata("play", "c"), "INVALID_ARGUMENT", "playout delay -1 ms is out of range (0 to 5000)"),
    (5001, metadata("play", "c"), "INVALID_ARGUMENT", "playout delay 5001 ms is out of range (0 to 5000)"),
    (100, metadata("play"), "INVALID_ARGUMENT", 'missing "instance-id" metadata'),
    (100, metadata("nope", "c"), "NOT_FOUND", 'session "nope" does not exist'),
])
def test_bad_settings_are_refused_and_change_nothing(served, delay, md, code, message):
    _, client = served
    viewer = client.stream(VIEWER + "Connect", md=metadata("play", "v"))
    next(viewer)
    with pytest.raises(grpc.RpcError) as e:
        client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=delay), md=md)
    assert (e.value.code(), e.value.details()) == (getattr(grpc.StatusCode, code), message)
    graph = client.call(CONTROLLER + "GetSessionGraph", md=metadata("play", "c"))
    assert graph.settings.playout_delay_ms == 100
    for edge in (0, 5000):
        assert client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=edge),
                           md=metadata("play", "c")).playout_delay_ms == edge
    viewer.cancel()


def test_every_analyzer_kind_stamps_its_results_with_the_capture_time(make_server, pulse):
    server = make_server(env=pulse.env, viewer_timeout=0)
    client = Client(server.port)
    ctrl = metadata("stamp", "c")
    viewer = Updates(client.stream(VIEWER + "Connect", md=metadata("stamp", "v")))
    viewer.wait_for("assignment", lambda a: a)
    desc = client.call(CONTROLLER + "AddAudioInputStream", md=ctrl).input_descriptor
    kinds = {
        "spectral": apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer()),
        "bpm_detection": apb.AudioAnalyzer(bpm_detection=apb.BpmDetectionAudioAnalyzer()),
        "beat": apb.AudioAnalyzer(beat_tracking=apb.BeatTrackingAudioAnalyzer()),
    }
    for choice in kinds.values():
        d = client.call(CONTROLLER + "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
            analyzer=choice, input_descriptor=desc), md=ctrl).audio_analyzer_descriptor
        client.call(CONTROLLER + "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
            instance_id=pb.InstanceId(id="v"), audio_analyzer_descriptor=d), md=ctrl)
    pulse.play(clicks(120, 3.0))
    results = viewer.wait_for(
        "audio_analysis_result",
        lambda rs: all(sum(r.WhichOneof("result") == k for _, r in rs) >= 20 for k in kinds), timeout=20)
    for kind in kinds:
        mine = [(at, r) for at, r in results if r.WhichOneof("result") == kind]
        stamps = [r.capture_time_us for _, r in mine]
        assert all(s > 0 for s in stamps), kind
        assert stamps == sorted(stamps), kind
        # Captured before it arrived here, and not long before: the device's
        # period, the 16 ms cadence and the way through the server.
        ages = [at - r.capture_time_us for at, r in mine]
        assert min(ages) > 0, (kind, min(ages))
        assert max(ages[5:]) < 500_000, (kind, max(ages))
    viewer.stream.cancel()
    client.close()


def onsets(samples, threshold=0.3, gap_s=0.5):
    """Frame indices where the left channel turns loud after a quiet gap."""
    left = samples[0::2]
    out, last = [], -RATE
    for i, v in enumerate(left):
        if abs(v) > threshold:
            if i - last > gap_s * RATE:
                out.append(i)
            last = i
    return out


def test_an_output_plays_each_sample_the_delay_after_its_capture(make_server, pulse):
    server = make_server(env=pulse.env)
    client = Client(server.port)
    ctrl = metadata("pa", "c")
    holder = client.stream(VIEWER + "Connect", md=metadata("pa", "v"))
    next(holder)
    client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=300), md=ctrl)
    desc = client.call(CONTROLLER + "AddAudioInputStream", md=ctrl).input_descriptor
    client.call(CONTROLLER + "AddAudioOutputStream", pb.AddAudioOutputStreamRequest(
        input_descriptor=desc), md=ctrl)
    time.sleep(1.0)
    # Two clicks 2 s apart; between them the delay grows by 400 ms, so the
    # second one sounds 2.4 s after the first.
    track = silence(4.0)
    for at in (0.5, 2.5):
        click = clicks(60, 0.02)
        start = int(at * RATE) * 2
        track[start:start + len(click)] = click
    recording = pulse.start_recording()
    playing = pulse.play(track, wait=False)
    time.sleep(1.5)
    client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=700), md=ctrl)
    playing.wait(30)
    time.sleep(1.5)
    heard = onsets(recording.stop())
    assert len(heard) == 2, heard
    assert (heard[1] - heard[0]) / RATE == pytest.approx(2.4, abs=0.03)
    holder.cancel()
    client.close()


def web_viewer_chunks(port, token, instance, seconds):
    """A gRPC-Web viewer over HTTP/1.1 on a raw socket: the number of
    messages in each chunk the server wrote, over `seconds`."""
    import socket
    import struct
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"POST /proto.grpc.RemoteViewer/Connect HTTP/1.1\r\nhost: x\r\n"
               f"content-type: application/grpc-web+proto\r\nsession-token: {token}\r\n"
               f"instance-id: {instance}\r\ncontent-length: 5\r\n\r\n").encode() + bytes(5))
    data = b""
    deadline = time.monotonic() + seconds
    s.settimeout(0.5)
    while time.monotonic() < deadline:
        try:
            got = s.recv(65536)
        except socket.timeout:
            continue
        if not got:
            break
        data += got
    s.close()
    body = data[data.index(b"\r\n\r\n") + 4:]
    counts = []
    while True:
        line_end = body.find(b"\r\n")
        if line_end < 0:
            break
        size = int(body[:line_end], 16)
        chunk = body[line_end + 2:line_end + 2 + size]
        if len(chunk) < size or size == 0:
            break
        body = body[line_end + 4 + size:]
        n, at = 0, 0
        while at + 5 <= len(chunk):
            at += 5 + struct.unpack(">I", chunk[at + 1:at + 5])[0]
            n += 1
        counts.append(n)
    return counts


def test_http1_viewers_get_results_together_within_a_third_of_the_delay(make_server, pulse):
    server = make_server(env=pulse.env)
    client = Client(server.port)
    ctrl = metadata("batch", "c")
    holder = client.stream(VIEWER + "Connect", md=metadata("batch", "holder"))
    next(holder)
    desc = client.call(CONTROLLER + "AddAudioInputStream", md=ctrl).input_descriptor
    spectral = client.call(CONTROLLER + "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
        analyzer=apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer()),
        input_descriptor=desc), md=ctrl).audio_analyzer_descriptor
    per_chunk = {}
    for delay in (100, 0):
        client.call(CONTROLLER + "SetSessionSettings", pb.SessionSettings(playout_delay_ms=delay), md=ctrl)
        viewer = f"web{delay}"
        result = {}
        reader = threading.Thread(target=lambda: result.setdefault(
            "counts", web_viewer_chunks(server.port, "batch", viewer, 3.0)))
        reader.start()
        time.sleep(0.5)
        client.call(CONTROLLER + "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
            instance_id=pb.InstanceId(id=viewer), audio_analyzer_descriptor=spectral), md=ctrl)
        reader.join()
        counts = result["counts"][2:]  # after the assignment and settings
        assert sum(counts) > 80, counts
        per_chunk[delay] = sum(counts) / len(counts)
    # About 60 results a second: two in a 33 ms hold; one at a time without.
    assert per_chunk[100] > 1.5, per_chunk
    assert per_chunk[0] < 1.2, per_chunk
    holder.cancel()
    client.close()
