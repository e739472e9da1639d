"""Servers joined into one cluster over real nats-server processes."""
import signal
import threading
import time

import grpc
import pytest

import analysis_pb2 as apb
import remote_pb2 as pb
from support.clients import CONTROLLER, VIEWER, Client, metadata
from support.launcher import Launcher
from support.nats import NatsServer, wait_until
from support.pulse import pulse  # noqa: F401
from support.server import free_port, wait_port


@pytest.fixture
def nats():
    made = []

    def make(**kwargs):
        n = NatsServer(**kwargs)
        made.append(n)
        return n

    yield make
    for n in made:
        n.close()


def launcher_ports():
    port = free_port()
    return port, ["--port", str(port), "--frontend-port", str(free_port()), "--open-controller"]


def test_joining_shows_cluster_and_node_but_never_the_credentials(nats):
    n = nats(user="zed", password="s3cret-pw")
    port, args = launcher_ports()
    launcher = Launcher(*args, "--cluster", n.url(), "--node", "edge-1")
    try:
        launcher.wait_line(f"cluster: nats://***@127.0.0.1:{n.port}, node edge-1")
        launcher.wait_line(f"cluster nats://***@127.0.0.1:{n.port} as node edge-1")
        assert wait_port(port)
        launcher.signal(signal.SIGTERM)
        assert launcher.wait(timeout=10) == 0
    finally:
        launcher.kill()
    everything = launcher.lines() + launcher.lines("err")
    assert not [l for l in everything if "s3cret-pw" in l]


def test_refused_credentials_end_the_launcher_with_the_reason(nats):
    n = nats(user="zed", password="s3cret-pw")
    port, args = launcher_ports()
    launcher = Launcher(*args, "--cluster", n.url(password="wrong-pw"))
    assert launcher.wait(timeout=15) == 1
    err = launcher.lines("err")
    assert any("refused this server: Authorization Violation" in l for l in err), err
    assert not [l for l in launcher.lines() + err if "wrong-pw" in l]


def test_the_environment_names_the_cluster_and_the_node_defaults_to_host_and_port(nats):
    import os
    import socket
    n = nats()
    port, args = launcher_ports()
    launcher = Launcher(*args, env=dict(os.environ, ZARBO_CLUSTER=n.url()))
    try:
        launcher.wait_line(f"cluster: {n.url()}, node {socket.gethostname()}:{port}")
    finally:
        launcher.kill()


def test_an_unreachable_cluster_is_said_once_and_joined_when_it_comes(nats, tmp_path):
    nats_port = free_port()
    port, args = launcher_ports()
    launcher = Launcher(*args, "--cluster", f"nats://127.0.0.1:{nats_port}", "--node", "n1")
    try:
        launcher.wait_line("unreachable", stream="err")
        assert wait_port(port), "the node serves alone meanwhile"
        n = nats()
        n.stop()
        n.port = nats_port
        n.start()
        launcher.wait_line("cluster reached after", timeout=15)
        assert len([l for l in launcher.lines("err") if "unreachable" in l]) == 1
    finally:
        launcher.kill()


def test_cluster_settings_are_checked_like_the_others():
    import zarbo
    zarbo.Server(cluster=None, node=None, cluster_ca=None)
    zarbo.Server(cluster="nats://a:1, tls://u:p@b:2", node="edge-1", cluster_ca="/ca.pem")
    for bad in ({"cluster": 1}, {"node": 2}, {"cluster_ca": b"x"}, {"cluster": ["nats://a:1"]}):
        with pytest.raises(TypeError):
            zarbo.Server(**bad)
    for bad in ({"cluster": ""}, {"cluster": "http://u:pw9@a:1"}, {"node": ""},
                {"node": "two words"}, {"cluster_ca": ""}):
        with pytest.raises(ValueError) as e:
            zarbo.Server(**bad)
        assert "pw9" not in str(e.value)


class Results:
    """A viewer stream read on a thread: its assignment and results."""

    def __init__(self, stream):
        self.stream = stream
        first = next(stream)
        assert first.WhichOneof("update") == "assignment"
        self.assignment = first.assignment
        self.got = []
        self.heartbeats = 0
        self.cond = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            for u in self.stream:
                if u.WhichOneof("update") == "heartbeat":
                    with self.cond:
                        self.heartbeats += 1
                if u.WhichOneof("update") == "audio_analysis_result":
                    with self.cond:
                        self.got.append((time.monotonic(), u.audio_analysis_result.sequence))
                        self.cond.notify_all()
        except grpc.RpcError:
            pass

    def wait_count(self, n, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.got) < n:
                left = deadline - time.monotonic()
                assert left > 0, f"{len(self.got)} results of {n}"
                self.cond.wait(min(left, 0.1))
            return list(self.got)


def controller_call(client, method, request=None, token="fest"):
    return client.call(CONTROLLER + method, request, md=metadata(token, "c1"))


def viewers_listed(client, token="fest"):
    sessions = controller_call(client, "GetSessions").sessions
    return {(v.info.instance_id.id, v.info.node)
            for s in sessions if s.session_token.token == token for v in s.viewers}


@pytest.fixture
def sound_box_and_edge(nats, make_server, pulse):
    """NATS, a sound box A with a spectral analyzer in session "fest" (and
    one viewer of its own) and an edge B; viewers leave after 3 s."""
    n = nats()
    a = make_server(env=pulse.env, cluster=n.url(), node="A", viewer_timeout=3)
    b = make_server(cluster=n.url(), node="B", viewer_timeout=3)
    ca, cb = Client(a.port), Client(b.port)
    own = Results(ca.stream(VIEWER + "Connect", md=metadata("fest")))
    assert own.assignment.instance_id.id == "1"
    inp = controller_call(ca, "AddAudioInputStream").input_descriptor
    spectral = controller_call(ca, "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
        analyzer=apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer()),
        input_descriptor=inp)).audio_analyzer_descriptor
    assert wait_until(lambda: ("1", "A") in viewers_listed(cb))
    yield n, a, b, ca, cb, spectral
    ca.close()
    cb.close()


def test_an_edge_viewer_follows_the_sound_box_and_moves_to_it_when_its_edge_dies(
        sound_box_and_edge):
    n, a, b, ca, cb, spectral = sound_box_and_edge
    on_b = Results(cb.stream(VIEWER + "Connect", md=metadata("fest")))
    assert on_b.assignment.instance_id.id == "2", "ids are unique across the cluster"
    assert wait_until(lambda: ("2", "B") in viewers_listed(ca))
    graph = controller_call(cb, "GetSessionGraph")
    assert list(graph.analyzers) == [spectral]

    # The controller on A subscribes the viewer on B.
    controller_call(ca, "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
        instance_id=pb.InstanceId(id="2"), audio_analyzer_descriptor=spectral))
    got = on_b.wait_count(60, 20)
    assert [seq for _, seq in got] == list(range(len(got)))
    subs = controller_call(cb, "GetSessionGraph").subscriptions
    assert [(s.instance_id.id, s.audio_analyzer_descriptor) for s in subs] == [("2", spectral)]
    # A watch on the edge shows the whole session as well.
    watch = cb.stream(CONTROLLER + "WatchSession", md=metadata("fest", "c1"))
    status = next(watch)
    watch.cancel()
    assert list(status.graph.analyzers) == [spectral]
    assert [(s.instance_id.id, s.audio_analyzer_descriptor)
            for s in status.graph.subscriptions] == [("2", spectral)]
    assert {(v.info.instance_id.id, v.info.node) for v in status.viewers} == {
        ("1", "A"), ("2", "B")}

    # A session whose viewers are all on the edge is still the sound box's
    # to build.
    Results(cb.stream(VIEWER + "Connect", md=metadata("edge-only")))
    assert wait_until(lambda: ("1", "B") in viewers_listed(ca, "edge-only"))
    assert controller_call(ca, "GetSessionGraph", token="edge-only").session_token.token == "edge-only"
    with pytest.raises(grpc.RpcError) as e:
        controller_call(ca, "GetSessionGraph", token="nowhere")
    assert e.value.details() == 'session "nowhere" does not exist'

    # B dies; the viewer comes back through A with its token and id, and
    # results follow with no controller call.
    b.proc.kill()
    b.proc.wait()
    back = Results(ca.stream(VIEWER + "Connect", md=metadata("fest", "2")))
    t0 = time.monotonic()
    assert back.assignment.instance_id.id == "2"
    first = back.wait_count(1, 5)
    assert first[0][0] - t0 < 2.0
    got = back.wait_count(30, 10)
    assert [seq for _, seq in got] == list(range(len(got)))
    assert ("2", "A") in viewers_listed(ca)


def test_results_resume_after_nats_restarts_and_an_outage_is_one_line(sound_box_and_edge):
    n, a, b, ca, cb, spectral = sound_box_and_edge
    on_b = Results(cb.stream(VIEWER + "Connect", md=metadata("fest")))
    viewer = on_b.assignment.instance_id.id
    assert wait_until(lambda: (viewer, "B") in viewers_listed(ca))
    controller_call(ca, "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
        instance_id=pb.InstanceId(id=viewer), audio_analyzer_descriptor=spectral))
    on_b.wait_count(30, 20)

    n.stop()
    time.sleep(2.0)
    before = len(on_b.got)
    n.start()
    t0 = time.monotonic()
    got = on_b.wait_count(before + 30, 15)
    resumed = next(at for at, _ in got[before:])
    assert resumed - t0 < 2.0 + 1.0  # reconnect wait included
    # Numbering stays gap-free as the viewer sees it.
    assert [seq for _, seq in got] == list(range(len(got)))
    for server in (a, b):
        lost = [l for l in server.err if "cluster connection lost" in l]
        assert len(lost) == 1, server.err[-10:]
        assert wait_until(lambda: any("cluster connection back" in l for l in server.out))


def test_limits_hold_across_two_servers_and_a_dead_servers_viewers_go(nats, make_server):
    n = nats()
    a = make_server(cluster=n.url(), node="A", max_viewers=2, max_sessions=1, viewer_timeout=2)
    b = make_server(cluster=n.url(), node="B", max_viewers=2, max_sessions=1, viewer_timeout=2)
    ca, cb = Client(a.port), Client(b.port)
    try:
        first = Results(ca.stream(VIEWER + "Connect"))  # a new session, on A
        token = first.assignment.session_token.token
        assert wait_until(lambda: ("1", "A") in viewers_listed(cb, token))
        # No second session anywhere in the cluster.
        with pytest.raises(grpc.RpcError) as e:
            next(cb.stream(VIEWER + "Connect"))
        assert (e.value.code(), e.value.details()) == (
            grpc.StatusCode.UNAVAILABLE, "maximum number of sessions (1) exceeded")
        second = Results(cb.stream(VIEWER + "Connect", md=metadata(token)))
        assert second.assignment.instance_id.id == "2"
        assert wait_until(lambda: ("2", "B") in viewers_listed(ca, token))
        # Two viewers in the session, one on each server: no third on either.
        for client in (ca, cb):
            with pytest.raises(grpc.RpcError) as e:
                next(client.stream(VIEWER + "Connect", md=metadata(token)))
            assert e.value.details() == "maximum number of viewers (2) exceeded"

        # B dies and its viewer does not come back: it goes by the usual
        # viewer_timeout rule, and its place is free again.
        b.proc.kill()
        b.proc.wait()
        died = time.monotonic()
        assert ("2", "B") in viewers_listed(ca, token)
        assert wait_until(lambda: ("2", "B") not in viewers_listed(ca, token), timeout=10)
        assert time.monotonic() - died >= 2.0
        third = Results(ca.stream(VIEWER + "Connect", md=metadata(token)))
        assert third.assignment.instance_id.id == "2"
    finally:
        ca.close()
        cb.close()


def test_a_three_server_nats_cluster_loses_one_server_and_results_go_on(
        nats, make_server, pulse):
    routes = [free_port() for _ in range(3)]
    servers = [nats(cluster_port=port, routes=[r for r in routes if r != port])
               for port in routes]
    urls = ",".join(s.url() for s in servers)
    a = make_server(env=pulse.env, cluster=urls, node="A")
    b = make_server(cluster=urls, node="B")
    ca, cb = Client(a.port), Client(b.port)
    try:
        own = Results(ca.stream(VIEWER + "Connect", md=metadata("fest")))
        inp = controller_call(ca, "AddAudioInputStream").input_descriptor
        spectral = controller_call(ca, "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
            analyzer=apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer()),
            input_descriptor=inp)).audio_analyzer_descriptor
        # The replicated bucket comes once the NATS servers have elected a leader.
        assert wait_until(lambda: ("1", "A") in viewers_listed(cb), timeout=30)
        on_b = Results(cb.stream(VIEWER + "Connect", md=metadata("fest")))
        viewer = on_b.assignment.instance_id.id
        assert wait_until(lambda: (viewer, "B") in viewers_listed(ca), timeout=30)
        controller_call(ca, "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
            instance_id=pb.InstanceId(id=viewer), audio_analyzer_descriptor=spectral))
        on_b.wait_count(30, 20)

        servers[0].stop()
        lost = time.monotonic()
        before = len(on_b.got)
        got = on_b.wait_count(before + 60, 20)
        gaps = [t1 - t0 for (t0, _), (t1, _) in zip(got, got[1:])]
        assert max(gaps) < 5.0, max(gaps)
        assert [seq for _, seq in got] == list(range(len(got)))
        # The shared state is still whole: the graph is still listed on B.
        assert list(controller_call(cb, "GetSessionGraph").analyzers) == [spectral]
        del own, lost
    finally:
        ca.close()
        cb.close()


def test_the_sound_box_dies_and_comes_back_and_edge_viewers_follow_it_again(
        sound_box_and_edge, make_server, pulse):
    n, a, b, ca, cb, spectral = sound_box_and_edge
    on_b = Results(cb.stream(VIEWER + "Connect", md=metadata("fest")))
    viewer = on_b.assignment.instance_id.id
    assert wait_until(lambda: (viewer, "B") in viewers_listed(ca))
    controller_call(ca, "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
        instance_id=pb.InstanceId(id=viewer), audio_analyzer_descriptor=spectral))
    on_b.wait_count(30, 20)

    a.proc.kill()
    a.proc.wait()
    beats = on_b.heartbeats
    assert wait_until(lambda: on_b.heartbeats > beats, timeout=7), "heartbeats go on"
    before = len(on_b.got)

    # The sound box comes back under its name and sets up its show again.
    a2 = make_server(env=pulse.env, cluster=n.url(), node="A", viewer_timeout=3)
    ca2 = Client(a2.port)
    try:
        Results(ca2.stream(VIEWER + "Connect", md=metadata("fest")))
        inp = controller_call(ca2, "AddAudioInputStream").input_descriptor
        again = controller_call(ca2, "AddAudioAnalyzer", pb.AddAudioAnalyzerRequest(
            analyzer=apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer()),
            input_descriptor=inp)).audio_analyzer_descriptor
        assert again == spectral
        got = on_b.wait_count(before + 30, 10)
        assert [seq for _, seq in got] == list(range(len(got)))
    finally:
        ca2.close()


def test_phones_reach_the_edges_through_the_packaged_haproxy_and_come_back_through_it(
        sound_box_and_edge, make_server, tmp_path):
    """The configuration in packaging/, with only its ports and its
    connection limit (above this machine's file limit) changed."""
    import http.client
    import os
    import re
    import shutil
    import subprocess

    from transport_support import frame

    n, a, b, ca, cb, spectral = sound_box_and_edge
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    here = os.path.dirname(os.path.abspath(__file__))
    conf = open(os.path.join(here, "..", "..", "packaging", "haproxy-zarbo.cfg")).read()
    front = free_port()
    conf = conf.replace("bind :8080", f"bind 127.0.0.1:{front}")
    conf = conf.replace("maxconn 100000", "maxconn 1000")
    # The edge first, the sound box second: with no load the first wins.
    conf = re.sub(r"server edge1 \S+", f"server edge1 127.0.0.1:{b.port}", conf)
    conf = re.sub(r"server edge2 \S+", f"server edge2 127.0.0.1:{a.port}", conf)
    (tmp_path / "haproxy.cfg").write_text(conf)
    proxy = subprocess.Popen([haproxy, "-f", str(tmp_path / "haproxy.cfg"), "-db"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_port(front)

        def web_viewer(instance=None):
            c = http.client.HTTPConnection("127.0.0.1", front, timeout=10)
            headers = {"content-type": "application/grpc-web+proto", "session-token": "fest"}
            if instance:
                headers["instance-id"] = instance
            c.request("POST", VIEWER + "Connect", body=frame(b""), headers=headers)
            r = c.getresponse()
            assert r.status == 200
            return c, r

        def read_update(r):
            head = r.read(5)
            return pb.ViewerUpdate.FromString(r.read(int.from_bytes(head[1:5], "big")))

        c, r = web_viewer()
        viewer = read_update(r).assignment.instance_id.id
        assert wait_until(lambda: (viewer, "B") in viewers_listed(ca))
        controller_call(ca, "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(
            instance_id=pb.InstanceId(id=viewer), audio_analyzer_descriptor=spectral))
        while read_update(r).WhichOneof("update") != "audio_analysis_result":
            pass
        c.close()

        # Its edge dies; the page connects again through the balancer with
        # its token and id, and results come from the other edge.
        b.proc.kill()
        b.proc.wait()
        time.sleep(2.5)  # the balancer's health check marks it down
        c, r = web_viewer(viewer)
        assert read_update(r).assignment.instance_id.id == viewer
        t0 = time.monotonic()
        while read_update(r).WhichOneof("update") != "audio_analysis_result":
            pass
        assert time.monotonic() - t0 < 2.0
        c.close()
    finally:
        proxy.kill()
        proxy.wait()


def test_a_controller_ends_a_subscription_on_another_server(sound_box_and_edge):
    n, a, b, ca, cb, spectral = sound_box_and_edge
    on_b = Results(cb.stream(VIEWER + "Connect", md=metadata("fest")))
    viewer = on_b.assignment.instance_id.id
    assert wait_until(lambda: (viewer, "B") in viewers_listed(ca))
    request = dict(instance_id=pb.InstanceId(id=viewer), audio_analyzer_descriptor=spectral)
    controller_call(ca, "SubscribeToAudioAnalyzer", pb.SubscribeToAudioAnalyzerRequest(**request))
    on_b.wait_count(10, 20)
    controller_call(ca, "UnsubscribeFromAudioAnalyzer",
                    pb.UnsubscribeFromAudioAnalyzerRequest(**request))
    time.sleep(1.0)
    settled = len(on_b.got)
    time.sleep(1.0)
    assert len(on_b.got) == settled, "no result after the subscription ended"
    assert not controller_call(cb, "GetSessionGraph").subscriptions
    with pytest.raises(grpc.RpcError) as e:
        controller_call(ca, "UnsubscribeFromAudioAnalyzer",
                        pb.UnsubscribeFromAudioAnalyzerRequest(**request))
    assert e.value.code() == grpc.StatusCode.NOT_FOUND
