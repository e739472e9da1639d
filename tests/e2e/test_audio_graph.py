"""The controller's audio graph through the real ALSA path of a private
sound server: inputs, outputs, analyzers and subscriptions."""
import os
import threading
import time

import grpc
import pytest

import analysis_pb2 as apb
import remote_pb2 as pb
from support.clients import CONTROLLER, VIEWER, Client, metadata
from support.pulse import clicks, peak, pulse, silence, tone, tone_hz  # noqa: F401
from support.threads import policies

CTRL = metadata("graph", "c1")


class Collector:
    """Reads a viewer stream on a thread and keeps its analysis results."""

    def __init__(self, stream):
        self.stream = stream
        self.results = []
        self.cond = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            for u in self.stream:
                if u.WhichOneof("update") == "audio_analysis_result":
                    with self.cond:
                        self.results.append((time.monotonic(), u.audio_analysis_result))
                        self.cond.notify_all()
        except grpc.RpcError:
            pass

    def since(self, t, kind):
        with self.cond:
            return [r for (at, r) in self.results if at >= t and r.WhichOneof("result") == kind]

    def wait_for(self, predicate, kind, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                got = [r for (_, r) in self.results if r.WhichOneof("result") == kind]
                if predicate(got):
                    return got
                left = deadline - time.monotonic()
                assert left > 0, f"timed out; last {kind}: {got[-3:]}"
                self.cond.wait(min(left, 0.2))


@pytest.fixture(scope="module")
def graph(pulse):
    from support.server import ServerProcess, free_port
    # viewer_timeout 0: a vanished viewer goes at its first failed heartbeat.
    server = ServerProcess(env=pulse.env, port=free_port(), frontend_port=free_port(),
                           viewer_timeout=0)
    server.start()
    client = Client(server.port)
    viewer = client.stream(VIEWER + "Connect", md=metadata("graph", "v"))
    assert next(viewer).WhichOneof("update") == "assignment"
    yield server, client, Collector(viewer)
    viewer.cancel()
    client.close()
    server.kill()


def call(client, method, request=None, md=CTRL):
    return client.call(CONTROLLER + method, request, md=md)


def spectral_choice():
    return apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer())


def tempo_choice():
    return apb.AudioAnalyzer(bpm_detection=apb.BpmDetectionAudioAnalyzer())


def test_graph_end_to_end(graph, pulse):
    server, client, viewer = graph
    input_desc = call(client, "AddAudioInputStream").input_descriptor
    assert input_desc.host == "ALSA" and input_desc.device == "default"
    server.wait_line('new input stream: "graph" "c1"')
    # A server that was not asked for real-time leaves its threads ordinary.
    recorder = policies(server.proc.pid, "zarbo input")
    assert set(recorder.values()) == {os.SCHED_OTHER}, recorder

    # A second input on the same device is refused, in whichever way the
    # device allows.
    with pytest.raises(grpc.RpcError) as e:
        call(client, "AddAudioInputStream")
    assert (e.value.code(), e.value.details()) in [
        (grpc.StatusCode.ALREADY_EXISTS, "input stream already exists"),
        (grpc.StatusCode.INTERNAL, "failed to create input stream")]

    spectral = call(client, "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
        analyzer=spectral_choice(), input_descriptor=input_desc)).audio_analyzer_descriptor
    tempo = call(client, "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
        analyzer=tempo_choice(), input_descriptor=input_desc)).audio_analyzer_descriptor
    assert spectral.input == input_desc and tempo.input == input_desc
    assert spectral.name != tempo.name
    with pytest.raises(grpc.RpcError) as e:
        call(client, "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
            analyzer=spectral_choice(), input_descriptor=input_desc))
    assert (e.value.code(), e.value.details()) == (
        grpc.StatusCode.ALREADY_EXISTS, "audio analyzer already exists")

    output = call(client, "AddAudioOutputStream", pb.AddAudioOutputStreamRequest(
        input_descriptor=input_desc)).output_descriptor
    assert output.input == input_desc
    with pytest.raises(grpc.RpcError) as e:
        call(client, "AddAudioOutputStream", pb.AddAudioOutputStreamRequest(
            input_descriptor=input_desc))
    assert e.value.details() == "output stream already exists"

    for d in (spectral, tempo):
        call(client, "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
            instance_id=pb.InstanceId(id="v"), audio_analyzer_descriptor=d))

    # Spectral results: 24 bands of a 2048-frame window, numbered without gaps.
    got = viewer.wait_for(lambda r: len(r) >= 30, "spectral", 20)
    assert [r.sequence for r in got] == list(range(len(got)))
    assert all(r.window_size == 2048 and r.spectral.num_bands == 24
               and len(r.spectral.values) == 24 for r in got)

    # A tone is heard, and played back through the output.
    recording = pulse.start_recording()
    t0 = time.monotonic()
    pulse.play(tone(1000, 1.5, amplitude=0.5))
    played = recording.stop()
    loud = viewer.since(t0, "spectral")
    assert max(r.spectral.volume for r in loud) == pytest.approx(0.5, abs=0.05)
    assert peak(played) > 0.3
    assert tone_hz(played) == pytest.approx(1000, abs=30)

    time.sleep(0.5)
    t1 = time.monotonic()
    pulse.play(silence(0.5))
    quiet = viewer.since(t1 + 0.2, "spectral")
    assert quiet and max(r.spectral.volume for r in quiet) < 0.01

    # The tempo of a click track, once the ten-second window holds it.
    t2 = time.monotonic()
    pulse.play(clicks(120, 12.0))
    bpms = [r.bpm_detection.bpm for r in viewer.since(t2 + 10.5, "bpm_detection")]
    assert bpms and round(bpms[-1]) == 120, bpms[-5:]
    seqs = [r.sequence for r in viewer.since(0, "bpm_detection")]
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))


@pytest.mark.parametrize("method,request_,md,code,message", [
    ("AddAudioInputStream", None, metadata("graph"), "INVALID_ARGUMENT", 'missing "instance-id" metadata'),
    ("AddAudioInputStream", None, metadata("nope", "c"), "NOT_FOUND", 'session "nope" does not exist'),
    ("AddAudioOutputStream", pb.AddAudioOutputStreamRequest(), metadata("nope", "c"), "NOT_FOUND",
     'session "nope" does not exist'),
    ("AddAudioOutputStream", pb.AddAudioOutputStreamRequest(), CTRL, "INVALID_ARGUMENT",
     "missing input stream descriptor"),
    ("AddAudioOutputStream", pb.AddAudioOutputStreamRequest(
        input_descriptor=pb.AudioInputDescriptor(backend="b", device="d", host="h")), CTRL,
     "NOT_FOUND", "no input [INPUT,b,h,d] found"),
    ("AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(), metadata("nope", "c"), "INVALID_ARGUMENT",
     "missing audio analyzer"),
    ("AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(analyzer=spectral_choice()), CTRL,
     "INVALID_ARGUMENT", "missing input stream descriptor"),
    ("AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
        analyzer=spectral_choice(), input_descriptor=pb.AudioInputDescriptor()), metadata("nope", "c"),
     "NOT_FOUND", 'session "nope" does not exist'),
    ("AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
        analyzer=spectral_choice(), input_descriptor=pb.AudioInputDescriptor(backend="x")), CTRL,
     "NOT_FOUND", "no input [INPUT,x,,] found"),
    ("SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(), CTRL, "INVALID_ARGUMENT",
     "missing instance id"),
    ("SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
        instance_id=pb.InstanceId(id="v")), CTRL, "INVALID_ARGUMENT",
     "missing audio analyzer descriptor"),
    ("SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
        instance_id=pb.InstanceId(id="nobody"),
        audio_analyzer_descriptor=pb.AudioAnalyzerDescriptor(name="SpectralAnalyzer")), CTRL,
     "NOT_FOUND", "no audio analyzer (None -> [ANALYZER,SpectralAnalyzer]) found"),
])
def test_statuses_that_need_no_device(graph, method, request_, md, code, message):
    _, client, _ = graph
    with pytest.raises(grpc.RpcError) as e:
        call(client, method, request_, md=md)
    assert e.value.code() == getattr(grpc.StatusCode, code)
    assert e.value.details() == message


def test_analyzer_without_a_choice_and_subscribe_to_unknown_viewer(graph):
    _, client, _ = graph
    # The input of the end-to-end test may or may not exist when this runs
    # alone; add one if needed.
    try:
        desc = call(client, "AddAudioInputStream").input_descriptor
    except grpc.RpcError:
        desc = pb.AudioInputDescriptor(backend="alsa", device="default", host="ALSA")
    with pytest.raises(grpc.RpcError) as e:
        call(client, "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
            analyzer=apb.AudioAnalyzer(), input_descriptor=desc))
    assert (e.value.code(), e.value.details()) == (grpc.StatusCode.INVALID_ARGUMENT, "missing analyzer")
    try:
        spectral = call(client, "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
            analyzer=spectral_choice(), input_descriptor=desc)).audio_analyzer_descriptor
    except grpc.RpcError:
        spectral = pb.AudioAnalyzerDescriptor(name="SpectralAnalyzer", input=desc)
    with pytest.raises(grpc.RpcError) as e:
        call(client, "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
            instance_id=pb.InstanceId(id="nobody"), audio_analyzer_descriptor=spectral))
    assert e.value.details() == 'no viewer instance "nobody" found'


def test_device_that_cannot_be_opened(make_server, tmp_path):
    conf = tmp_path / "asound.conf"
    conf.write_text('pcm.!default { type pulse server "unix:%s" }\n'
                    'ctl.!default { type pulse server "unix:%s" }\n'
                    % (tmp_path / "none", tmp_path / "none"))
    server = make_server(env={"ALSA_CONFIG_PATH": str(conf)})
    client = Client(server.port)
    s = client.stream(VIEWER + "Connect", md=metadata("nodev", "v"))
    next(s)
    with pytest.raises(grpc.RpcError) as e:
        client.call(CONTROLLER + "AddAudioInputStream", md=metadata("nodev", "c"))
    assert (e.value.code(), e.value.details()) == (
        grpc.StatusCode.INTERNAL, "failed to create input stream")
    # Nothing was stored: the default input is still unknown to the session.
    with pytest.raises(grpc.RpcError) as e:
        client.call(CONTROLLER + "AddAudioOutputStream", pb.AddAudioOutputStreamRequest(
            input_descriptor=pb.AudioInputDescriptor(backend="alsa", device="default", host="ALSA")),
            md=metadata("nodev", "c"))
    assert e.value.code() == grpc.StatusCode.NOT_FOUND
    s.cancel()
    client.close()


def test_forwarder_of_a_departed_viewer_only_logs(graph):
    server, client, viewer = graph
    try:
        desc = call(client, "AddAudioInputStream").input_descriptor
    except grpc.RpcError:
        desc = pb.AudioInputDescriptor(backend="alsa", device="default", host="ALSA")
    try:
        spectral = call(client, "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
            analyzer=spectral_choice(), input_descriptor=desc)).audio_analyzer_descriptor
    except grpc.RpcError:
        spectral = pb.AudioAnalyzerDescriptor(name="SpectralAnalyzer", input=desc)
    if not viewer.since(0, "spectral"):
        call(client, "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
            instance_id=pb.InstanceId(id="v"), audio_analyzer_descriptor=spectral))

    leaving = client.stream(VIEWER + "Connect", md=metadata("graph", "gone"))
    next(leaving)
    call(client, "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
        instance_id=pb.InstanceId(id="gone"), audio_analyzer_descriptor=spectral))
    client.call(VIEWER + "Disconnect", md=metadata("graph", "gone"))
    leaving.cancel()
    # Its stream task ends at the next failed heartbeat, closing the update
    # channel; from then on the forwarder only writes its line. The other
    # viewer keeps receiving every result, in order.
    server.wait_line('failed to send update to viewer "gone" in session "graph"',
                     stream="err", timeout=15)
    t = time.monotonic()
    time.sleep(1.0)
    fresh = viewer.since(t, "spectral")
    assert len(fresh) > 30
    seq = [r.sequence for r in fresh]
    assert seq == list(range(seq[0], seq[0] + len(seq)))
