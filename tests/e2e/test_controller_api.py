"""The controller's set-up methods through real clients: choosing sound
devices, seeing, watching and taking apart a session's graph, and lights
that report their state."""
import os
import threading
import time

import grpc
import pytest

import analysis_pb2 as apb
import remote_pb2 as pb
from support.clients import CONTROLLER, VIEWER, Client, metadata
from support.pty_board import PtyBoard
from support.pulse import pulse, silence, tone  # noqa: F401
from support.server import ServerProcess, free_port

TOKEN = "setup"
CTRL = metadata(TOKEN, "c1")


@pytest.fixture(scope="module")
def served(pulse):
    server = ServerProcess(env=pulse.env, port=free_port(), frontend_port=free_port())
    server.start()
    client = Client(server.port)
    viewer = client.stream(VIEWER + "Connect", md=metadata(TOKEN, "v"))
    assert next(viewer).WhichOneof("update") == "assignment"
    yield server, client
    viewer.cancel()
    client.close()
    server.kill()


def call(client, method, request=None, md=CTRL):
    return client.call(CONTROLLER + method, request, md=md)


def spectral_on(input_desc, kind="spectral"):
    analyzer = apb.AudioAnalyzer()
    getattr(analyzer, kind).SetInParent()
    return pb.AddAudioAnalyzerRequest(analyzer=analyzer, input_descriptor=input_desc)


def threads_named(pid, prefix):
    names = []
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return [n for n in names if n.startswith(prefix)]


def recorders(pulse):
    """Capture streams the sound server serves (the fixture keeps three)."""
    return len(pulse._pactl("list", "short", "source-outputs").splitlines())


class Watcher:
    """Reads a WatchSession stream on a thread, keeping every status."""

    def __init__(self, client, md=CTRL):
        self.stream = client.stream(CONTROLLER + "WatchSession", md=md)
        self.statuses = []
        self.cond = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            for s in self.stream:
                with self.cond:
                    self.statuses.append((time.monotonic(), s))
                    self.cond.notify_all()
        except grpc.RpcError:
            pass

    def wait_for(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for _, s in reversed(self.statuses):
                    if predicate(s):
                        return s
                left = deadline - time.monotonic()
                assert left > 0, f"timed out; last: {self.statuses[-1:]}"
                self.cond.wait(min(left, 0.2))


def input_status(status, device):
    return next(i for i in status.inputs if i.input_descriptor.device == device)


def test_devices_are_listed_with_default_first(served):
    _, client = served
    devices = call(client, "ListAudioDevices", md=()).devices
    assert devices[0].name == "default" and devices[0].is_default
    second = next(d for d in devices if d.name == "second")
    assert second.capture and not second.is_default
    assert second.description == "second test capture device"


def test_a_chosen_device_is_opened_and_watched(served, pulse):
    server, client = served
    watcher = Watcher(client)
    first = watcher.wait_for(lambda s: True)
    assert first.graph.session_token.token == TOKEN

    default_in = call(client, "AddAudioInputStream").input_descriptor
    second_in = call(client, "AddAudioInputStream",
                     pb.AddAudioInputStreamRequest(device="second")).input_descriptor
    assert (default_in.device, second_in.device) == ("default", "second")
    graph = call(client, "GetSessionGraph")
    assert sorted(i.device for i in graph.inputs) == ["default", "second"]
    analyzer = call(client, "AddAudioAnalyzer", spectral_on(second_in)).audio_analyzer_descriptor
    rated = watcher.wait_for(lambda s: s.analyzers and s.analyzers[0].results_per_second > 0)
    assert 30 < rated.analyzers[0].results_per_second < 70  # one per 16 ms
    assert not rated.analyzers[0].HasField("bpm")

    # A tone into the second device's sink raises its meter only.
    player = pulse.play(tone(440, 3.0, amplitude=0.5), wait=False, sink="feed2")
    watcher.wait_for(lambda s: len(s.inputs) == 2
                     and input_status(s, "second").peak_dbfs > -10)
    started = len(watcher.statuses)
    time.sleep(1.5)
    during = [s for _, s in watcher.statuses[started:]]
    player.wait()
    # The interval wholly inside the tone (a loaded machine may stutter).
    loud = max(during, key=lambda s: input_status(s, "second").rms_dbfs)
    second, default = input_status(loud, "second"), input_status(loud, "default")
    assert second.peak_dbfs == pytest.approx(-6.0, abs=1.0)   # 0.5 of full scale
    assert second.rms_dbfs == pytest.approx(-9.0, abs=1.0)    # a sine's RMS
    assert default.peak_dbfs < -60
    assert (second.sample_rate, second.channels) == (44100, 2)
    assert second.state == pb.STREAM_STATE_RUNNING
    pulse.play(silence(1.0), sink="feed2")
    watcher.wait_for(lambda s: input_status(s, "second").peak_dbfs < -60)
    assert watcher.statuses[-1][1].interval_seconds == pytest.approx(0.25, abs=0.15)

    call(client, "RemoveAudioAnalyzer",
         pb.RemoveAudioAnalyzerRequest(audio_analyzer_descriptor=analyzer))
    for d in (default_in, second_in):
        call(client, "RemoveAudioInputStream", pb.RemoveAudioInputStreamRequest(input_descriptor=d))
    watcher.wait_for(lambda s: not s.inputs)
    watcher.stream.cancel()

    with pytest.raises(grpc.RpcError) as e:
        call(client, "AddAudioInputStream", pb.AddAudioInputStreamRequest(device="nope"))
    assert (e.value.code(), e.value.details()) == (
        grpc.StatusCode.NOT_FOUND, 'unable to find selected input device: "nope"')


@pytest.mark.parametrize("kind,name", [("spectral", "SpectralAnalyzer"),
                                       ("beat_tracking", "BeatTrackingAnalyzer")])
def test_the_graph_comes_apart_in_order_and_leaves_nothing(served, pulse, kind, name):
    server, client = served
    pid = server.proc.pid
    before = recorders(pulse)
    input_desc = call(client, "AddAudioInputStream").input_descriptor
    output = call(client, "AddAudioOutputStream", pb.AddAudioOutputStreamRequest(
        input_descriptor=input_desc)).output_descriptor
    analyzer = call(client, "AddAudioAnalyzer",
                    spectral_on(input_desc, kind)).audio_analyzer_descriptor
    call(client, "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
        instance_id=pb.InstanceId(id="v"), audio_analyzer_descriptor=analyzer))
    graph = call(client, "GetSessionGraph")
    assert (list(graph.inputs), list(graph.outputs), list(graph.analyzers)) == (
        [input_desc], [output], [analyzer])
    assert [(s.instance_id.id, s.audio_analyzer_descriptor) for s in graph.subscriptions] == [
        ("v", analyzer)]
    assert recorders(pulse) == before + 1
    assert threads_named(pid, "zarbo audio an")

    remove_input = pb.RemoveAudioInputStreamRequest(input_descriptor=input_desc)
    with pytest.raises(grpc.RpcError) as e:
        call(client, "RemoveAudioInputStream", remove_input)
    assert e.value.code() == grpc.StatusCode.FAILED_PRECONDITION
    assert "[OUTPUT," in e.value.details() and f"[ANALYZER,{name}]" in e.value.details()
    assert call(client, "GetSessionGraph") == graph  # the refusal changed nothing

    call(client, "RemoveAudioOutputStream",
         pb.RemoveAudioOutputStreamRequest(output_descriptor=output))
    call(client, "RemoveAudioAnalyzer",
         pb.RemoveAudioAnalyzerRequest(audio_analyzer_descriptor=analyzer))
    graph = call(client, "GetSessionGraph")
    assert list(graph.inputs) == [input_desc]
    assert not graph.outputs and not graph.analyzers and not graph.subscriptions
    call(client, "RemoveAudioInputStream", remove_input)
    assert call(client, "GetSessionGraph") == pb.SessionGraph(
        session_token=pb.SessionToken(token=TOKEN))
    # Devices closed and threads joined before the calls answered.
    assert recorders(pulse) == before
    assert not threads_named(pid, "zarbo input") and not threads_named(pid, "zarbo audio")
    with pytest.raises(grpc.RpcError) as e:
        call(client, "RemoveAudioInputStream", remove_input)
    assert e.value.code() == grpc.StatusCode.NOT_FOUND


A_INPUT = pb.AudioInputDescriptor(backend="alsa", device="default", host="ALSA")
AN = pb.AudioAnalyzerDescriptor(name="SpectralAnalyzer", input=A_INPUT)
INVALID, NOT_FOUND = grpc.StatusCode.INVALID_ARGUMENT, grpc.StatusCode.NOT_FOUND


@pytest.mark.parametrize("method,request_,md,code,message", [
    ("GetSessionGraph", None, metadata(TOKEN), INVALID, 'missing "instance-id" metadata'),
    ("GetSessionGraph", None, metadata("nope", "c1"), NOT_FOUND, 'session "nope" does not exist'),
    ("RemoveAudioInputStream", pb.RemoveAudioInputStreamRequest(), CTRL, INVALID,
     "missing input stream descriptor"),
    ("RemoveAudioInputStream", pb.RemoveAudioInputStreamRequest(input_descriptor=A_INPUT),
     CTRL, NOT_FOUND, "no input [INPUT,alsa,ALSA,default] found"),
    ("RemoveAudioOutputStream", pb.RemoveAudioOutputStreamRequest(
        output_descriptor=pb.AudioOutputDescriptor(device="x", input=A_INPUT)), CTRL, NOT_FOUND,
     'no output (Some(AudioInputDescriptor { backend: "alsa", device: "default", host: "ALSA" })'
     ' -> [OUTPUT,,,x]) found'),
    ("RemoveAudioAnalyzer", pb.RemoveAudioAnalyzerRequest(), CTRL, INVALID,
     "missing audio analyzer descriptor"),
    ("RemoveAudioAnalyzer", pb.RemoveAudioAnalyzerRequest(audio_analyzer_descriptor=AN),
     metadata("nope", "c1"), NOT_FOUND, 'session "nope" does not exist'),
    ("UnsubscribeFromAudioAnalyzer", pb.UnsubscribeFromAudioAnalyzerRequest(
        audio_analyzer_descriptor=AN), CTRL, INVALID, "missing instance id"),
    ("UnsubscribeFromAudioAnalyzer", pb.UnsubscribeFromAudioAnalyzerRequest(
        instance_id=pb.InstanceId(id="v"), audio_analyzer_descriptor=AN), CTRL, NOT_FOUND,
     'no subscription of viewer instance "v" to (Some(AudioInputDescriptor { backend: "alsa",'
     ' device: "default", host: "ALSA" }) -> [ANALYZER,SpectralAnalyzer]) found'),
    ("DisconnectLights", pb.DisconnectLightsRequest(), CTRL, INVALID,
     "missing light serial connection port"),
    ("DisconnectLights", pb.DisconnectLightsRequest(serial_port="/dev/ttyLED"), CTRL,
     NOT_FOUND, 'no lights on serial port "/dev/ttyLED" found'),
], ids=lambda v: v if isinstance(v, str) and " " not in v else None)
def test_bad_requests(served, method, request_, md, code, message):
    _, client = served
    before = call(client, "GetSessionGraph")
    with pytest.raises(grpc.RpcError) as e:
        call(client, method, request_, md=md)
    assert (e.value.code(), e.value.details()) == (code, message)
    assert call(client, "GetSessionGraph") == before


def test_bad_strips_are_refused(served):
    _, client = served
    for strip, text in [(pb.LightStrip(pin=128, num_lights=5), "pin 128 is outside -128..127"),
                        (pb.LightStrip(pin=3, num_lights=0), "num_lights 0 is below 1")]:
        with pytest.raises(grpc.RpcError) as e:
            call(client, "ConnectLightsToAudioAnalyzer", pb.ConnectLightsToAudioAnalyzerRequest(
                lights=pb.Lights(serial_port="/dev/ttyLED",
                                 strips=[pb.LightStrip(pin=1, num_lights=1), strip]),
                audio_analyzer_descriptor=AN))
        assert (e.value.code(), e.value.details()) == (INVALID, f"light strip 1: {text}")


def open_files(pid):
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return out


def test_lights_report_their_state_and_go_dark_when_disconnected(served):
    server, client = served
    input_desc = call(client, "AddAudioInputStream").input_descriptor
    analyzer = call(client, "AddAudioAnalyzer", spectral_on(input_desc)).audio_analyzer_descriptor
    lights_of = lambda: {l.lights.serial_port: l for l in call(client, "GetSessionGraph").lights}
    with PtyBoard() as good, PtyBoard() as doomed:
        for board in (good, doomed):
            call(client, "ConnectLightsToAudioAnalyzer", pb.ConnectLightsToAudioAnalyzerRequest(
                lights=pb.Lights(serial_port=board.path,
                                 strips=[pb.LightStrip(pin=2, num_lights=8)]),
                audio_analyzer_descriptor=analyzer))
        for board in (good, doomed):
            board.wait_for_colors(6)
        assert {p: l.state for p, l in lights_of().items()} == {
            good.path: pb.LIGHTS_STATE_CONNECTED, doomed.path: pb.LIGHTS_STATE_CONNECTED}

        doomed.close()
        deadline = time.monotonic() + 30
        while lights_of()[doomed.path].state != pb.LIGHTS_STATE_FAILED:
            assert time.monotonic() < deadline, lights_of()
            time.sleep(0.1)
        assert lights_of()[doomed.path].error.startswith("failed to update color: ")
        assert lights_of()[good.path].state == pb.LIGHTS_STATE_CONNECTED

        call(client, "DisconnectLights", pb.DisconnectLightsRequest(serial_port=good.path))
        _, colors = good.snapshot()
        time.sleep(0.3)
        assert good.snapshot()[1] == colors and colors[-1] == (0, 0, 0)
        assert good.path not in lights_of()
        assert good.path not in open_files(server.proc.pid)
    call(client, "RemoveAudioAnalyzer",
         pb.RemoveAudioAnalyzerRequest(audio_analyzer_descriptor=analyzer))
    assert not lights_of()  # the analyzer's lights went with it
    call(client, "RemoveAudioInputStream", pb.RemoveAudioInputStreamRequest(input_descriptor=input_desc))


def test_boards_that_never_answer_are_cut_off_when_disconnected(served):
    """A disconnect ends the lights thread's wait for a silent board instead
    of waiting out the board's read timeout: disconnects made together all
    return at once, and so does removing an analyzer with silent lights."""
    server, client = served
    input_desc = call(client, "AddAudioInputStream").input_descriptor
    analyzer = call(client, "AddAudioAnalyzer", spectral_on(input_desc)).audio_analyzer_descriptor
    connect = lambda board: call(client, "ConnectLightsToAudioAnalyzer",
                                 pb.ConnectLightsToAudioAnalyzerRequest(
                                     lights=pb.Lights(serial_port=board.path,
                                                      strips=[pb.LightStrip(pin=1, num_lights=4)]),
                                     audio_analyzer_descriptor=analyzer))
    # Four never answer the handshake; one answers, then goes quiet while
    # the server waits for a colour's acknowledgement.
    silent = [PtyBoard(silent=True) for _ in range(4)]
    quiet = PtyBoard()
    with quiet:
        try:
            for board in silent + [quiet]:
                connect(board)
            assert quiet.wait_for_colors(6)
            quiet.silent = True
            start = len(server.lines())
            outcomes = {}

            def disconnect(board):
                try:
                    # Far below the board's 10 s read timeout.
                    client.call(CONTROLLER + "DisconnectLights",
                                pb.DisconnectLightsRequest(serial_port=board.path), md=CTRL, timeout=5)
                    outcomes[board.path] = "ok"
                except grpc.RpcError as e:
                    outcomes[board.path] = e.code()

            threads = [threading.Thread(target=disconnect, args=(b,)) for b in silent]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert outcomes == {b.path: "ok" for b in silent}
            open_now = open_files(server.proc.pid)
            assert not [b.path for b in silent if b.path in open_now]
            lines = server.lines()[start:]
            for b in silent:
                assert (f'lights on "{b.path}" disconnected; the board did not take the final '
                        "black, so the strips may stay lit") in lines
            # What failed because of the disconnect is not reported as a failure.
            assert not [l for l in lines if "operation cancelled" in l], lines

            # Removing the analyzer cuts off the board it still drives.
            client.call(CONTROLLER + "RemoveAudioAnalyzer",
                        pb.RemoveAudioAnalyzerRequest(audio_analyzer_descriptor=analyzer),
                        md=CTRL, timeout=5)
            assert quiet.path not in open_files(server.proc.pid)
            assert not call(client, "GetSessionGraph").lights
        finally:
            for b in silent:
                b.close()
    call(client, "RemoveAudioInputStream", pb.RemoveAudioInputStreamRequest(input_descriptor=input_desc))


def test_stopping_the_server_darkens_the_strips_and_cuts_off_silent_boards(pulse):
    server = ServerProcess(env=pulse.env, port=free_port(), frontend_port=free_port())
    server.start()
    client = Client(server.port)
    try:
        viewer = client.stream(VIEWER + "Connect", md=metadata(TOKEN, "v"))
        assert next(viewer).WhichOneof("update") == "assignment"
        input_desc = call(client, "AddAudioInputStream").input_descriptor
        analyzer = call(client, "AddAudioAnalyzer", spectral_on(input_desc)).audio_analyzer_descriptor
        with PtyBoard() as answering, PtyBoard(silent=True) as silent:
            for board in (answering, silent):
                call(client, "ConnectLightsToAudioAnalyzer", pb.ConnectLightsToAudioAnalyzerRequest(
                    lights=pb.Lights(serial_port=board.path,
                                     strips=[pb.LightStrip(pin=1, num_lights=4)]),
                    audio_analyzer_descriptor=analyzer))
            playing = pulse.play(tone(440, 1.0, amplitude=0.9) * 30, wait=False)
            try:
                deadline = time.monotonic() + 20
                while answering.snapshot()[1][-1:] in ([], [(0, 0, 0)]):
                    assert time.monotonic() < deadline, "the tone never lit the strip"
                    time.sleep(0.05)
                server.stop(0.2)
            finally:
                playing.stop()
            assert server.wait(5) == "True"
            # The board may still be reading the final black.
            deadline = time.monotonic() + 5
            while answering.snapshot()[1][-1] != (0, 0, 0):
                assert time.monotonic() < deadline, answering.snapshot()[1][-8:]
                time.sleep(0.05)
            open_now = open_files(server.proc.pid)
            assert answering.path not in open_now and silent.path not in open_now
    finally:
        client.close()
        server.kill()
