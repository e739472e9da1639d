"""Raw HTTP/2 against the test endpoint: bodies and frames grpcio never
sends, stream limits, resets and flow control."""
import socket
import struct
import time

import h2.errors
import pytest

import remote_pb2 as pb
from transport_support import (GET_SESSIONS, VIEWER_CONNECT, EndpointProcess, H2Client,
                               frame, parse_frames, status_of)


@pytest.fixture(scope="module")
def server():
    s = EndpointProcess()
    yield s
    s.kill()


@pytest.fixture
def client(server):
    c = H2Client(server.port)
    yield c
    c.close()


def test_settings_announce_128_concurrent_streams(client):
    client.pump(lambda: h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS in client.settings)
    assert client.settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] == 128


import h2.settings  # noqa: E402

MISSING = (13, "Missing request message.")


@pytest.mark.parametrize("body,expected", [
    (b"", MISSING),                                          # no frame at all
    (b"\x00\x00\x00", MISSING),                              # half a prefix
    (b"\x00\x00\x00\x00\x09abc", MISSING),                   # message cut short
    (frame(b"", flag=1), (12, "Message compressed, compression support not enabled.")),
    (frame(b"", flag=2), (13, "protocol error: received message with invalid compression flag: 2 "
                              "(valid flags are 0 and 1), while sending request")),
    (frame(b"", flag=255), (13, "protocol error: received message with invalid compression "
                                "flag: 255 (valid flags are 0 and 1), while sending request")),
    (b"\x00" + struct.pack(">I", 4 * 1024 * 1024 + 1), (8, None)),   # above 4 MiB, never sent
])
def test_request_bodies_that_fail_before_the_handler(client, body, expected):
    s = client.call(GET_SESSIONS, body)
    # Failing before any message: one HEADERS frame carries the status.
    assert s.headers[":status"] == "200" and s.trailers is None and s.data == b""
    code, message = status_of(s)
    assert code == expected[0]
    if expected[1] is not None:
        assert message == expected[1]


def test_zero_length_frame_is_an_empty_request(client):
    s = client.call(GET_SESSIONS, frame(b""))
    assert status_of(s) == (0, None)
    [(flag, payload)] = parse_frames(s.data)
    assert flag == 0 and len(pb.Sessions.FromString(payload).sessions) == 3


def test_undecodable_request_fails_with_the_decoder_text(client):
    s = client.call(GET_SESSIONS, frame(b"\x0a\x05ab"))  # field 1 claims 5 bytes, has 2
    code, message = status_of(s)
    assert code == 13 and message.startswith("failed to decode Protobuf message: ")


def test_unknown_path_head(client):
    s = client.call(VIEWER_CONNECT + "x", frame(b""))
    assert s.headers[":status"] == "200"
    assert s.headers["grpc-status"] == "12"
    assert s.headers["content-type"] == "application/grpc"
    assert "grpc-message" not in s.headers and s.data == b"" and s.ended


def test_unparsable_timeout_is_ignored_and_a_stream_outlives_its_timeout(client):
    s = client.call(GET_SESSIONS, frame(b""), headers=[("grpc-timeout", "soon")])
    assert status_of(s) == (0, None)
    # The deadline bounds the handler until it returns the stream, not the stream.
    s = client.call(VIEWER_CONNECT, frame(b""), headers=[
        ("grpc-timeout", "200m"), ("x-count", "4"), ("x-interval-ms", "150")])
    assert status_of(s) == (0, None) and len(parse_frames(s.data)) == 4


def test_129th_stream_is_refused_and_the_others_go_on(server, client):
    endless = [("x-count", "-1"), ("x-interval-ms", "1000")]
    sids = [client.request(VIEWER_CONNECT, frame(b""), endless) for _ in range(129)]
    client.pump(lambda: all(client.streams[s].headers or client.streams[s].reset is not None
                            for s in sids))
    refused = [s for s in sids if client.streams[s].reset is not None]
    assert [client.streams[s].reset for s in refused] == [h2.errors.ErrorCodes.REFUSED_STREAM]
    assert sum(1 for s in sids if client.streams[s].headers) == 128
    # Another connection is not affected.
    other = H2Client(server.port)
    assert status_of(other.call(GET_SESSIONS, frame(b""))) == (0, None)
    other.close()


def test_reset_mid_stream_fails_the_producer_at_once(server, client):
    sid = client.request(VIEWER_CONNECT, frame(b""),
                         [("x-count", "-1"), ("x-interval-ms", "20"), ("x-tag", "reset1")])
    s = client.streams[sid]
    client.pump(lambda: len(s.data) > 0)
    client.reset(sid)
    server.wait_line(lambda l: l.startswith("stream reset1: send failed after "))
    # The connection carries on.
    assert status_of(client.call(GET_SESSIONS, frame(b""))) == (0, None)


def test_a_client_that_stops_reading_stalls_only_its_own_stream(server):
    c = H2Client(server.port, auto_ack=False)
    sid = c.request(VIEWER_CONNECT, frame(b""), [
        ("x-count", "-1"), ("x-payload", "1000"), ("x-tag", "stalled")])
    s = c.streams[sid]
    c.pump(lambda: len(s.data) >= 60000)   # the stream window (65,535 bytes) fills
    for _ in range(20):
        # Keep the connection window open so other streams can flow.
        c.conn.increment_flow_control_window(1 << 20)
        c.flush()
        r = c.call(GET_SESSIONS, frame(b""))
        assert status_of(r) == (0, None)
    time.sleep(0.3)
    c.reset(sid)
    line = server.wait_line(lambda l: l.startswith("stream stalled: send failed after "))
    sent = int(line.split()[-2])
    # Only what fits the window plus the channel's slot was ever produced.
    assert sent < 100, line
    c.close()


def test_garbage_after_the_preface_ends_only_that_connection(server):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\xff" * 64)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    sock.close()
    assert b"\x07" in data[:64]  # a GOAWAY frame was sent before closing
    c = H2Client(server.port)
    assert status_of(c.call(GET_SESSIONS, frame(b""))) == (0, None)
    c.close()


def test_oversized_request_headers_reset_only_that_stream(client):
    sid = client.request(GET_SESSIONS, frame(b""), [("x-big", "y" * 20000)])
    client.pump(lambda: client.streams[sid].reset is not None or client.streams[sid].ended)
    assert client.streams[sid].reset is not None
    assert status_of(client.call(GET_SESSIONS, frame(b""))) == (0, None)


def test_grpc_web_over_http2(client):
    s = client.call(GET_SESSIONS, frame(b""), content_type="application/grpc-web+proto",
                    headers=[("origin", "http://page.example")])
    assert s.headers["content-type"] == "application/grpc-web+proto"
    assert s.headers["access-control-allow-origin"] == "http://page.example"
    frames = parse_frames(s.data)
    assert [f for f, _ in frames] == [0, 0x80]
    assert frames[1][1] == b"grpc-status:0\r\n"
    assert s.trailers is None


def test_a_response_larger_than_the_socket_buffers_arrives_whole(server):
    # A reader that takes nothing for a while makes the server's write stop
    # part-way; the rest must follow in order once it reads again.
    c = H2Client.__new__(H2Client)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", server.port))
    H2Client.__init__(c, server.port, preface=False)
    c.sock.close()
    c.sock = sock
    c.conn.initiate_connection()
    c.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
    c.conn.increment_flow_control_window(2**31 - 1 - 65535)
    c.flush()
    count, payload = 150, 30000
    sid = c.request(VIEWER_CONNECT, frame(b""), [
        ("x-count", str(count)), ("x-payload", str(payload)), ("x-status", "0"),
        ("x-tag", "big")])
    time.sleep(0.3)
    s = c.streams[sid]
    c.pump(lambda: s.ended, timeout=30)
    messages = parse_frames(s.data)
    assert len(messages) == count
    for flag, m in messages:
        assert flag == 0
        u = pb.ViewerUpdate.FromString(m)
        assert u.assignment.session_token.token == "x" * payload
    assert status_of(s) == (0, None)
    c.close()


def test_unfinished_bodies_beyond_the_connection_budget_are_refused(client):
    # Each stream announces a 4 MiB message and sends 3.5 MiB of it: the
    # first fits the connection's budget, the second does not.
    start = b"\x00" + struct.pack(">I", 4 * 1024 * 1024)
    part = start + b"x" * (3584 * 1024)
    first = client.request(GET_SESSIONS, end=False)
    client.send_body(first, part)
    second = client.request(GET_SESSIONS, end=False)
    client.send_body(second, part)
    s = client.streams[second]
    client.pump(lambda: s.headers is not None)
    assert status_of(s)[0] == 8
    assert client.streams[first].headers is None   # still waiting for its body
    # Refused bytes were acknowledged: the connection carries on, once the
    # acknowledgement has reached the client.
    client.pump(lambda: client.conn.outbound_flow_control_window >= 5)
    assert status_of(client.call(GET_SESSIONS, frame(b""))) == (0, None)


def frame_types(data):
    """The types of the complete HTTP/2 frames in `data`, in order."""
    out, i = [], 0
    while i + 9 <= len(data):
        length = int.from_bytes(data[i:i + 3], "big")
        out.append(data[i + 3])
        i += 9 + length
    return out


def test_connections_that_do_nothing_are_closed_with_goaway():
    server = EndpointProcess("--http2-idle-timeout-ms", "600",
                             "--http2-preface-timeout-ms", "400")
    try:
        silent = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        silent.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")   # no SETTINGS follows
        idle = H2Client(server.port)
        busy = H2Client(server.port)
        sid = busy.request(VIEWER_CONNECT, frame(b""),
                           [("x-count", "-1"), ("x-interval-ms", "100")])
        s = busy.streams[sid]

        received = b""
        while chunk := silent.recv(65536):
            received += chunk
        assert 0x7 in frame_types(received)   # GOAWAY, then the close
        idle.pump(lambda: idle.closed, timeout=5)
        assert idle.goaway is not None and idle.goaway.error_code == 0

        # A connection with an open stream stays, however long.
        later = time.monotonic() + 1.5
        busy.pump(lambda: time.monotonic() > later, timeout=5)
        assert not busy.closed and s.reset is None
        busy.reset(sid)
        busy.pump(lambda: busy.closed, timeout=5)
        assert busy.goaway is not None
    finally:
        server.kill()
