"""The settings that guard a server on a network: the bind address, the
controller key and the serial ports lights may open."""
import socket

import grpc
import pytest

import remote_pb2 as pb
from support.clients import CONTROLLER, VIEWER, Client, metadata
from support.pty_board import PtyBoard

KEY = "s3cret-key"


@pytest.mark.parametrize("auth, code", [
    (None, grpc.StatusCode.UNAUTHENTICATED),
    ("Bearer wrong-key!", grpc.StatusCode.UNAUTHENTICATED),
    ("Bearer s3cret-ke", grpc.StatusCode.UNAUTHENTICATED),
    (KEY, grpc.StatusCode.UNAUTHENTICATED),          # no scheme
    ("Bearer " + KEY, grpc.StatusCode.OK),
])
def test_a_controller_key_guards_every_controller_method(make_server, auth, code):
    server = make_server(controller_key=KEY)
    client = Client(server.port)
    md = [] if auth is None else [("authorization", auth)]
    # Viewers need no key.
    viewer = client.stream(VIEWER + "Connect", md=metadata("k"))
    assert next(viewer).WhichOneof("update") == "assignment"
    for method, request in (("GetSessions", None),
                            ("AddAudioOutputStream", pb.AddAudioOutputStreamRequest()),
                            ("Disconnect", None)):
        try:
            client.call(CONTROLLER + method, request, md=metadata("k", "c") + md)
            got = grpc.StatusCode.OK
        except grpc.RpcError as e:
            got = e.code()
        if code == grpc.StatusCode.OK:
            assert got != grpc.StatusCode.UNAUTHENTICATED, method
        else:
            assert got == code, method
    viewer.cancel()
    client.close()
    assert not any("wrong-key" in l or KEY in l for l in server.lines() + server.lines("err"))


def test_host_binds_only_that_address(make_server):
    server = make_server(host="127.0.0.1")
    server.wait_line(f"grpc listening at 127.0.0.1:{server.port}")
    for port in (server.port, server.frontend_port):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", port), timeout=5)


@pytest.mark.parametrize("kwargs, message", [
    ({"host": "not an address"}, "host must be an IP address"),
    ({"controller_key": ""}, "controller_key must not be empty"),
    ({"serial_ports": "/dev/tty*"}, "serial_ports must be a list of glob patterns"),
])
def test_bad_guard_settings_are_refused(kwargs, message):
    import zarbo
    with pytest.raises((TypeError, ValueError), match=message):
        zarbo.Server(**kwargs)


def test_lights_open_only_allowed_serial_ports(make_server):
    server = make_server(serial_ports=["/dev/ttyUSB*", "/dev/serial/by-id/*"])
    client = Client(server.port)
    viewer = client.stream(VIEWER + "Connect", md=metadata("p"))
    next(viewer)
    with PtyBoard() as board:
        for path in (board.path, "/dev/ttyUSB0/../../" + board.path.lstrip("/"),
                     "/dev/serial/by-id/../../" + board.path.lstrip("/")):
            request = pb.ConnectLightsToAudioAnalyzerRequest(
                lights=pb.Lights(serial_port=path, strips=[pb.LightStrip(num_lights=1, pin=1)]),
                audio_analyzer_descriptor=pb.AudioAnalyzerDescriptor(name="x"))
            with pytest.raises(grpc.RpcError) as refused:
                client.call(CONTROLLER + "ConnectLightsToAudioAnalyzer", request,
                            md=metadata("p", "c"))
            assert refused.value.code() == grpc.StatusCode.PERMISSION_DENIED, path
            assert refused.value.details() == f'serial port "{path}" is not allowed'
    assert not any("opening serial port" in l for l in server.lines())
    viewer.cancel()
    client.close()
