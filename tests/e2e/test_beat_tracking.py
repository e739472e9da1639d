"""The beat tracker through the real ALSA path of a private sound server: a
viewer subscribed to it gets a result every cycle, with no tempo in silence
and beats one period apart on a steady track."""
import statistics
import threading
import time

import grpc
import pytest

import analysis_pb2 as apb
import remote_pb2 as pb
from support.clients import CONTROLLER, VIEWER, Client, metadata
from support.pulse import clicks, pulse, silence  # noqa: F401
from support.server import ServerProcess, free_port

CTRL = metadata("beats", "c1")


def collect(stream, into, lock):
    try:
        for u in stream:
            if u.WhichOneof("update") == "audio_analysis_result":
                with lock:
                    into.append((time.monotonic(), u.audio_analysis_result))
    except grpc.RpcError:
        pass


def collect_statuses(stream, into, lock):
    try:
        for s in stream:
            with lock:
                into.append((time.monotonic(), s))
    except grpc.RpcError:
        pass


def test_a_128_bpm_track_gives_beats_469_ms_apart(pulse):
    server = ServerProcess(env=pulse.env, port=free_port(), frontend_port=free_port())
    server.start()
    client = Client(server.port)
    viewer = client.stream(VIEWER + "Connect", md=metadata("beats", "v"))
    try:
        assert next(viewer).WhichOneof("update") == "assignment"
        results, lock = [], threading.Lock()
        threading.Thread(target=collect, args=(viewer, results, lock), daemon=True).start()

        call = lambda m, r=None: client.call(CONTROLLER + m, r, md=CTRL)  # noqa: E731
        source = call("AddAudioInputStream").input_descriptor
        analyzer = call("AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
            analyzer=apb.AudioAnalyzer(beat_tracking=apb.BeatTrackingAudioAnalyzer()),
            input_descriptor=source)).audio_analyzer_descriptor
        assert analyzer.name == "BeatTrackingAnalyzer" and analyzer.input == source
        call("SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
            instance_id=pb.InstanceId(id="v"), audio_analyzer_descriptor=analyzer))

        # The session's status shows the tracker's tempo as it stands.
        statuses = []
        watch = client.stream(CONTROLLER + "WatchSession", md=CTRL)
        threading.Thread(target=collect_statuses, args=(watch, statuses, lock), daemon=True).start()

        # Silence: results keep coming, each saying there is no tempo.
        pulse.play(silence(1.0))
        with lock:
            quiet = [r for _, r in results]
        assert len(quiet) > 20
        assert all(r.WhichOneof("result") == "beat" and r.window_size == 32768 for r in quiet)
        assert all(r.beat.bpm == 0 and r.beat.confidence == 0 and not r.beat.beat for r in quiet)

        t0 = time.monotonic()
        pulse.play(clicks(128, 10.0))
        time.sleep(0.5)
        with lock:
            heard = [(t, r.beat) for t, r in results if t >= t0]
        # Playback may start late on a busy machine: judge the stretch from
        # a second after the tracker found the tempo to the last result
        # that still had it.
        found = [t for t, b in heard if b.bpm > 0]
        assert found, "no tempo"
        steady = [(t, b) for t, b in heard if found[0] + 1.0 <= t <= found[-1]]
        assert found[-1] - found[0] > 5.0
        assert statistics.median(b.bpm for _, b in steady) == pytest.approx(128, abs=3)
        assert statistics.median(b.confidence for _, b in steady) > 0.5
        # One result per beat, about 60 / 128 s apart (arrival times carry
        # the analyzer's cycle of about 16 ms).
        beats = [t for t, b in steady if b.beat]
        gaps = [b - a for a, b in zip(beats, beats[1:])]
        assert len(gaps) >= 6, gaps
        assert abs(statistics.median(gaps) - 60 / 128) < 0.02, gaps
        with lock:
            seqs = [r.sequence for _, r in results]
        assert seqs == list(range(len(seqs)))

        with lock:
            tracker = [(t, a) for t, st in statuses for a in st.analyzers
                       if a.audio_analyzer_descriptor == analyzer]
        # No tempo (and so no confidence or phase) before the clicks...
        before = [a for t, a in tracker if t < t0]
        assert before and not [a for a in before if a.HasField("bpm") or a.HasField("confidence")
                               or a.HasField("beat_phase")]
        # ...then the tracked tempo, with its confidence and a phase.
        steady_status = [a for t, a in tracker if found[0] + 1.0 <= t <= found[-1]]
        assert len(steady_status) >= 8
        assert all(a.HasField("bpm") and a.HasField("confidence") for a in steady_status)
        assert statistics.median(a.bpm for a in steady_status) == pytest.approx(128, abs=3)
        assert statistics.median(a.confidence for a in steady_status) > 0.5
        assert all(0 <= a.beat_phase < 1 for a in steady_status)
        assert len({round(a.beat_phase, 3) for a in steady_status}) > 3
        watch.cancel()
    finally:
        viewer.cancel()
        client.close()
        server.kill()
