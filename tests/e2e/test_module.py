"""The Python surface of the zarbo module and the server's lifecycle."""
import socket
import subprocess
import sys
import time

import pytest
import zarbo

from support.server import free_port, wait_port


@pytest.mark.parametrize("args,kwargs,expected", [
    ((1, 2), {}, "3"),
    ((), {"a": 5, "b": 0}, "5"),
    ((2**64 - 1, 1), {}, "0"),
    ((2**63, 2**63), {}, "0"),
])
def test_sum_as_string(args, kwargs, expected):
    assert zarbo.sum_as_string(*args, **kwargs) == expected


@pytest.mark.parametrize("args,kwargs,error", [
    ((1,), {}, TypeError),
    ((1, 2, 3), {}, TypeError),
    ((1,), {"a": 2}, TypeError),
    ((1, 2), {"c": 3}, TypeError),
    (("1", 2), {}, TypeError),
    ((1.0, 2), {}, TypeError),
    ((-1, 2), {}, OverflowError),
    ((2**64, 0), {}, OverflowError),
])
def test_sum_as_string_rejects_bad_arguments(args, kwargs, error):
    with pytest.raises(error):
        zarbo.sum_as_string(*args, **kwargs)


def test_module_surface():
    assert [n for n in dir(zarbo) if not n.startswith("_")] == sorted(
        ["sum_as_string", "Server", "Parameterizer", "Analyzer"])
    for cls in (zarbo.Server, zarbo.Analyzer, zarbo.Parameterizer):
        assert repr(cls) == f"<class 'builtins.{cls.__name__}'>"
    for cls in (zarbo.Analyzer, zarbo.Parameterizer):
        obj = cls()
        assert not hasattr(obj, "__dict__") or not vars(obj)
        assert [a for a in dir(obj) if not a.startswith("_")] == []


def test_server_arguments():
    zarbo.Server()
    zarbo.Server(1, "ignored", None)  # positional extras are ignored
    zarbo.Server(port=9100, frontend_port=9101, frontend_dir="x",
                 max_sessions=None, max_viewers=3, viewer_timeout=0)
    zarbo.Server(realtime_audio=True)
    for bad in ({"colour": "red"}, {"realtime_audio": 1}):
        with pytest.raises(TypeError):
            zarbo.Server(**bad)
    for bad in ({"port": 0}, {"port": 65536}, {"frontend_port": -1},
                {"viewer_timeout": -1}, {"max_sessions": -2}):
        with pytest.raises(ValueError):
            zarbo.Server(**bad)
    s = zarbo.Server()
    with pytest.raises(TypeError):
        s.start(1)
    with pytest.raises(TypeError):
        s.stop(1)
    assert s.stop() is None
    assert s.stop() is None  # twice, before any start


def run_python(code, timeout=20):
    return subprocess.run([sys.executable, "-c", code], capture_output=True,
                          text=True, timeout=timeout)


@pytest.mark.parametrize("body", [
    "pass",
    "s = zarbo.Server(port={p}, frontend_port={f}); s.start(); time.sleep(0.5)",
    "s = zarbo.Server(port={p}, frontend_port={f}); s.start(); time.sleep(0.3); s.stop(); time.sleep(0.3)",
    "s = zarbo.Server(port={p}, frontend_port={f}); s.start(); s.stop(); del s; time.sleep(0.3)",
])
def test_interpreter_exits_cleanly(body):
    code = "import time, zarbo\n" + body.format(p=free_port(), f=free_port())
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert "panicked" not in r.stderr


def test_start_prints_both_addresses_before_binding(server):
    server.wait_line("frontend served at")
    lines = server.lines()
    grpc = [l for l in lines if l.startswith("grpc listening at")]
    front = [l for l in lines if l.startswith("frontend served at")]
    assert grpc == [f"grpc listening at 0.0.0.0:{server.port}"]
    assert front == [f"frontend served at 0.0.0.0:{server.frontend_port}"]
    assert lines.index(grpc[0]) < lines.index(front[0])


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionResetError:  # still in the backlog of a closing listener
        return False
    except ConnectionRefusedError:
        return True


def test_stop_refuses_new_connections_keeps_open_ones(server):
    from support.clients import VIEWER, Client
    client = Client(server.port)
    stream = client.stream(VIEWER + "Connect")
    assert next(stream).WhichOneof("update") == "assignment"
    server.stop()
    deadline = time.monotonic() + 5
    while not refused(server.port) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert refused(server.port)
    # The stream opened before the stop stays open until its client ends it.
    time.sleep(0.3)
    assert stream.running()
    stream.cancel()
    client.close()
    # The frontend is not stopped by the flag.
    assert wait_port(server.frontend_port, 2)


def test_start_after_stop_stops_at_once_and_frontend_keeps_serving(server):
    server.stop()
    server.start(wait=False)
    # The second frontend task cannot bind: the first one still holds it.
    server.wait_line("frontend", stream="err")
    assert wait_port(server.frontend_port, 2)
    time.sleep(0.3)
    assert refused(server.port)


def test_grpc_port_in_use_reports_and_frontend_still_serves(make_server):
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen()
    s = make_server(start=False, port=blocker.getsockname()[1])
    s.start(wait=False)
    s.wait_line("failed to run zarbo", stream="err")
    assert wait_port(s.frontend_port, 5)
    assert s.exit() == 0
    blocker.close()


def test_frontend_port_in_use_keeps_grpc_serving(make_server):
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen()
    s = make_server(start=False, frontend_port=blocker.getsockname()[1])
    s.start()
    s.wait_line("frontend", stream="err")
    assert wait_port(s.port, 2)
    assert s.exit() == 0
    blocker.close()


def test_freeing_the_server_ends_serving_with_failed_to_shutdown(server):
    server.command("free")
    server.wait_line("failed to shutdown", stream="err")
    deadline = time.monotonic() + 5
    while not refused(server.port) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert refused(server.port)
    assert server.exit() == 0


def test_two_starts_second_bind_fails(server):
    server.start(wait=False)
    server.wait_line("failed to run zarbo", stream="err")
    assert wait_port(server.port, 1)
