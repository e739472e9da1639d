"""Server.wait and the bounded stop: serving errors reach Python, open calls
end with a status, and both ports are free again for the next Server."""
import socket
import subprocess
import sys
import textwrap

import grpc
import pytest

from support.clients import VIEWER, Client, metadata
from support.server import free_port, wait_port


def test_wait_reports_how_serving_ended(make_server):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        failing = make_server(start=False, port=taken.getsockname()[1])
        assert failing.wait(0) == "True"           # nothing started, nothing to wait for
        failing.start(wait=False)
        assert failing.wait().startswith("error: failed to run zarbo: Address already in use")
    server = make_server()
    assert server.wait(0.2) == "False"
    server.stop()
    assert server.wait() == "True"


def test_a_bounded_stop_ends_open_streams_and_frees_both_ports(make_server):
    server = make_server()
    client = Client(server.port)
    streams = [client.stream(VIEWER + "Connect", md=metadata("grace")) for _ in range(2)]
    for s in streams:
        next(s)
    server.stop(0.3)
    for s in streams:
        with pytest.raises(grpc.RpcError) as ended:
            for _ in s:
                pass
        assert (ended.value.code(), ended.value.details()) == (
            grpc.StatusCode.UNAVAILABLE, "server is stopping")
    assert server.wait(10) == "True"
    client.close()
    for port in (server.port, server.frontend_port):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))               # free again


def test_many_servers_one_after_another_in_one_process():
    port, frontend = free_port(), free_port()
    script = textwrap.dedent(f"""
        import socket, zarbo
        for i in range(40):
            s = zarbo.Server(port={port}, frontend_port={frontend})
            s.start()
            for p in ({port}, {frontend}):
                for _ in range(200):
                    try:
                        socket.create_connection(("127.0.0.1", p), timeout=1).close()
                        break
                    except OSError:
                        import time; time.sleep(0.01)
                else:
                    raise SystemExit(f"cycle {{i}}: port {{p}} never opened")
            s.stop(grace=0)
            assert s.wait(10) is True
        print("cycles done")
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    assert "cycles done" in r.stdout
    assert "failed to bind" not in r.stderr and "failed to run" not in r.stderr
