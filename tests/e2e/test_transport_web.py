"""gRPC-Web over HTTP/1.1 with http.client: binary and text bodies,
streaming reads, CORS, refusals and the limits of the HTTP/1.1 side."""
import base64
import http.client
import socket
import time

import pytest

import remote_pb2 as pb
from transport_support import (GET_SESSIONS, VIEWER_CONNECT, EndpointProcess, frame,
                               parse_frames, web_trailers)

BINARY = "application/grpc-web+proto"
TEXT = "application/grpc-web-text"


@pytest.fixture(scope="module")
def server():
    s = EndpointProcess("--idle-timeout-ms", "1000")
    yield s
    s.kill()


def decode_text(data):
    # Each message is encoded on its own, so padding may end any group.
    return b"".join(base64.b64decode(data[i:i + 4]) for i in range(0, len(data), 4))


def post(server, path, body, content_type=BINARY, headers=None, conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    c.request("POST", path, body=body, headers={"content-type": content_type, **(headers or {})})
    r = c.getresponse()
    data = r.read()
    return r, data


@pytest.mark.parametrize("content_type", [
    "application/grpc-web", "application/grpc-web+proto"])
def test_binary_unary(server, content_type):
    r, data = post(server, GET_SESSIONS, frame(b""), content_type)
    assert r.status == 200 and r.getheader("content-type") == BINARY
    frames = parse_frames(data)
    assert [f for f, _ in frames] == [0, 0x80]
    assert len(pb.Sessions.FromString(frames[0][1]).sessions) == 3
    assert web_trailers(frames[1][1]) == {"grpc-status": "0"}


@pytest.mark.parametrize("content_type", [
    "application/grpc-web-text", "application/grpc-web-text+proto"])
@pytest.mark.parametrize("accept,text_reply", [(TEXT, True), (BINARY, False), (None, False)])
def test_text_requests_and_reply_form_follows_accept(server, content_type, accept, text_reply):
    headers = {"accept": accept} if accept else {}
    r, data = post(server, GET_SESSIONS, base64.b64encode(frame(b"")), content_type, headers)
    assert r.status == 200
    if text_reply:
        assert r.getheader("content-type") == "application/grpc-web-text+proto"
        data = decode_text(data)
    else:
        assert r.getheader("content-type") == BINARY
    frames = parse_frames(data)
    assert [f for f, _ in frames] == [0, 0x80]


def test_text_body_of_several_padded_chunks(server):
    # A client may encode pieces separately; padding then ends each piece.
    raw = frame(b"")
    body = base64.b64encode(raw[:1]) + base64.b64encode(raw[1:])
    r, data = post(server, GET_SESSIONS, body, TEXT)
    assert web_trailers(parse_frames(data)[-1][1]) == {"grpc-status": "0"}


@pytest.mark.parametrize("body", [b"AAAA*AAA", b"A", b"AA=A", b"=AAA"])
def test_malformed_base64_fails_the_call(server, body):
    r, data = post(server, GET_SESSIONS, body, TEXT)
    # Failing before any message: the status travels in the head.
    assert r.status == 200 and data == b""
    assert r.getheader("grpc-status") == "13"
    assert r.getheader("grpc-message") == "malformed base64 request"


def test_transport_statuses_in_grpc_web(server):
    r, data = post(server, GET_SESSIONS, frame(b"", flag=1))
    assert (r.getheader("grpc-status"), r.getheader("grpc-message")) == (
        "12", "Message compressed, compression support not enabled.")
    r, data = post(server, GET_SESSIONS, b"")
    assert (r.getheader("grpc-status"), r.getheader("grpc-message")) == (
        "13", "Missing request message.")
    r, data = post(server, VIEWER_CONNECT + "x", frame(b""))
    assert r.status == 200 and r.getheader("grpc-status") == "12" and data == b""
    assert r.getheader("grpc-message") is None


def test_stream_is_flushed_message_by_message(server):
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    c.request("POST", VIEWER_CONNECT, body=frame(b""), headers={
        "content-type": BINARY, "x-count": "-1", "x-interval-ms": "100", "x-tag": "web1"})
    r = c.getresponse()
    assert r.getheader("transfer-encoding") == "chunked"
    # The stream never ends, so each message must arrive on its own.
    got = []
    buf = b""
    while len(got) < 3:
        buf += r.read1(65536)
        while len(buf) >= 5 and len(buf) >= 5 + int.from_bytes(buf[1:5], "big"):
            n = int.from_bytes(buf[1:5], "big")
            got.append(pb.ViewerUpdate.FromString(buf[5:5 + n]).heartbeat.sequence)
            buf = buf[5 + n:]
    assert got[:3] == [0, 1, 2]
    c.close()
    # The server notices the client left and fails the producer's sends.
    server.wait_line(lambda l: l.startswith("stream web1: send failed after "))


def test_stream_ends_with_trailer_frame_in_text_form(server):
    r, data = post(server, VIEWER_CONNECT, base64.b64encode(frame(b"")), TEXT,
                   {"accept": TEXT, "x-count": "3", "x-status": "5", "x-message": "no%20more"})
    frames = parse_frames(decode_text(data))
    assert [f for f, _ in frames] == [0, 0, 0, 0x80]
    assert web_trailers(frames[-1][1]) == {"grpc-status": "5", "grpc-message": "no more"}


ORIGIN = "http://localhost:8888"


@pytest.mark.parametrize("path", [GET_SESSIONS, VIEWER_CONNECT, "/anything"])
def test_preflight_is_answered_without_a_handler(server, path):
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    c.request("OPTIONS", path, headers={
        "origin": ORIGIN, "access-control-request-method": "POST",
        "access-control-request-headers": "content-type,x-grpc-web,session-token"})
    r = c.getresponse()
    r.read()
    assert r.status == 200
    assert r.getheader("access-control-allow-origin") == ORIGIN
    assert r.getheader("access-control-allow-credentials") == "true"
    assert r.getheader("access-control-allow-methods") == "POST,OPTIONS"
    assert r.getheader("access-control-allow-headers") == "content-type,x-grpc-web,session-token"
    assert r.getheader("access-control-max-age") == "86400"


def test_options_without_request_method_is_refused(server):
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    c.request("OPTIONS", GET_SESSIONS, headers={"origin": ORIGIN})
    r = c.getresponse()
    r.read()
    assert 400 <= r.status < 500


def test_actual_response_carries_cors_headers(server):
    r, _ = post(server, GET_SESSIONS, frame(b""), headers={"origin": "https://any.example"})
    assert r.getheader("access-control-allow-origin") == "https://any.example"
    assert r.getheader("access-control-allow-credentials") == "true"
    assert r.getheader("access-control-expose-headers") == "grpc-status,grpc-message"


@pytest.mark.parametrize("method,content_type,status", [
    ("GET", None, 405),
    ("PUT", BINARY, 405),
    ("POST", "application/json", 415),
    ("POST", "application/grpc", 415),   # plain gRPC needs HTTP/2
])
def test_other_requests_are_refused(server, method, content_type, status):
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    c.request(method, GET_SESSIONS, body=b"" if method != "GET" else None,
              headers={"content-type": content_type} if content_type else {})
    r = c.getresponse()
    r.read()
    assert r.status == status


def test_keep_alive_and_pipelined_requests(server):
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    for _ in range(3):
        r, data = post(server, GET_SESSIONS, frame(b""), conn=c)
        assert r.status == 200 and parse_frames(data)[-1][0] == 0x80
    c.close()
    req = (f"POST {GET_SESSIONS} HTTP/1.1\r\nhost: x\r\ncontent-type: {BINARY}\r\n"
           f"content-length: 5\r\n\r\n").encode() + frame(b"")
    s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    s.sendall(req * 3)
    buf = b""
    for _ in range(3):
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        head, buf = buf.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 200")
        n = int(next(l.split(b":")[1] for l in head.split(b"\r\n")
                     if l.lower().startswith(b"content-length")))
        while len(buf) < n:
            buf += s.recv(65536)
        body, buf = buf[:n], buf[n:]
        assert parse_frames(body)[-1][0] == 0x80
    s.close()


def test_oversized_head_is_refused(server):
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    c.request("POST", GET_SESSIONS, body=frame(b""),
              headers={"content-type": BINARY, "x-big": "y" * 20000})
    assert c.getresponse().status == 431


def test_a_declared_body_above_the_limit_is_refused_before_it_is_read(server):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    s.sendall(f"POST {GET_SESSIONS} HTTP/1.1\r\nhost: x\r\ncontent-type: {BINARY}\r\n"
              f"content-length: {64 * 1024 * 1024}\r\n\r\n".encode())
    data, closed = read_until_closed(s)
    assert data.startswith(b"HTTP/1.1 413 ") and closed
    s.close()


def read_until_closed(sock, limit=10.0):
    sock.settimeout(limit)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data, True
            data += chunk
    except socket.timeout:
        return data, False


def test_idle_and_slow_clients_are_dropped_without_harming_others(server):
    idle = socket.create_connection(("127.0.0.1", server.port))
    slow = socket.create_connection(("127.0.0.1", server.port))
    slow.sendall(b"POST / HTTP/1.1\r\n")
    for i in range(3):  # a header that never ends, one line at a time
        time.sleep(0.25)
        slow.sendall(f"x-slow-{i}: 1\r\n".encode())
        r, data = post(server, GET_SESSIONS, frame(b""))
        assert r.status == 200
    assert read_until_closed(idle)[1]
    assert read_until_closed(slow)[1]


def test_a_thousand_idle_connections_leave_the_endpoint_serving(server):
    before = server.rss_kib()
    socks = []
    try:
        for i in range(1000):
            s = socket.create_connection(("127.0.0.1", server.port))
            if i % 2:
                s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")  # an idle HTTP/2 peer
            socks.append(s)
        r, data = post(server, GET_SESSIONS, frame(b""))
        assert r.status == 200 and parse_frames(data)[-1][0] == 0x80
        grown = server.rss_kib() - before
        assert grown < 64 * 1024, f"{grown} KiB for 1000 idle connections"
    finally:
        for s in socks:
            s.close()
