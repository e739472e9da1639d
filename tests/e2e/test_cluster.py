"""Servers joined into one cluster over real nats-server processes."""
import signal

import pytest

from support.launcher import Launcher
from support.nats import NatsServer, wait_until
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
