"""gRPC over HTTP/2 with a real grpcio client against the test endpoint."""
from concurrent.futures import ThreadPoolExecutor

import grpc
import pytest

import remote_pb2 as pb
from transport_support import GET_SESSIONS, VIEWER_CONNECT, EndpointProcess


@pytest.fixture(scope="module")
def server():
    s = EndpointProcess()
    yield s
    s.kill()


@pytest.fixture
def channel(server):
    with grpc.insecure_channel(f"127.0.0.1:{server.port}") as ch:
        yield ch


def unary(ch, path=GET_SESSIONS, req=pb.GetSessionsRequest, resp=pb.Sessions):
    return ch.unary_unary(path, request_serializer=req.SerializeToString,
                          response_deserializer=resp.FromString)


def stream(ch, path=VIEWER_CONNECT):
    return ch.unary_stream(path, request_serializer=pb.ViewerConnectRequest.SerializeToString,
                           response_deserializer=pb.ViewerUpdate.FromString)


def rpc_error(fn, *args, **kw):
    with pytest.raises(grpc.RpcError) as e:
        r = fn(*args, **kw)
        if hasattr(r, "__iter__"):
            list(r)
    return e.value


def test_unary_answers_the_handler_message(channel):
    r = unary(channel)(pb.GetSessionsRequest(), timeout=10)
    assert [s.session_token.token for s in r.sessions] == ["session0", "session1", "session2"]
    assert len(r.sessions[0].viewers) == 2


@pytest.mark.parametrize("code,sent,expected", [
    (3, "plain words", "plain words"),
    (5, "caf%C3%A9 100%25", "café 100%"),          # UTF-8 and '%' survive percent-encoding
    (14, "line%0Abreak%09tab", "line\nbreak\ttab"),
    (13, "", ""),
])
def test_handler_status_reaches_the_client_exactly(channel, code, sent, expected):
    e = rpc_error(unary(channel), pb.GetSessionsRequest(),
                  metadata=[("x-status", str(code)), ("x-message", sent)], timeout=10)
    assert e.code().value[0] == code
    assert e.details() == expected


def test_metadata_reaches_the_handler(channel):
    e = rpc_error(unary(channel, "/proto.grpc.RemoteViewer/Disconnect",
                        pb.ViewerDisconnectRequest, pb.Empty),
                  pb.ViewerDisconnectRequest(),
                  metadata=[("session-token", "abc"), ("instance-id", "v7")], timeout=10)
    assert e.code() == grpc.StatusCode.NOT_FOUND
    assert e.details() == "session-token=abc instance-id=v7"


@pytest.mark.parametrize("path", [
    VIEWER_CONNECT + "x",                       # one character appended
    "/proto.grpc.RemoteNobody/GetSessions",     # no such service
    "/proto.grpc.RemoteController/getSessions",  # paths compare exactly
    "/proto.grpc.RemoteController/AddAudioInputStream",  # not served here
])
def test_unknown_paths_are_unimplemented_without_message(channel, path):
    e = rpc_error(unary(channel, path), pb.GetSessionsRequest(), timeout=10)
    assert e.code() == grpc.StatusCode.UNIMPLEMENTED
    assert e.details() in ("", None)


def test_server_stream_delivers_every_message_in_order(channel):
    got = list(stream(channel)(pb.ViewerConnectRequest(), metadata=[("x-count", "50")], timeout=10))
    assert [u.heartbeat.sequence for u in got] == list(range(50))


def test_stream_ending_with_status_after_messages(channel):
    call = stream(channel)(pb.ViewerConnectRequest(), timeout=10,
                           metadata=[("x-count", "2"), ("x-status", "14"), ("x-message", "gone")])
    got = []
    with pytest.raises(grpc.RpcError) as e:
        for u in call:
            got.append(u.heartbeat.sequence)
    assert got == [0, 1]
    assert e.value.code() == grpc.StatusCode.UNAVAILABLE and e.value.details() == "gone"


def test_stream_failing_before_any_message(channel):
    e = rpc_error(stream(channel, "/proto.grpc.RemoteController/Connect"),
                  pb.ViewerConnectRequest(), timeout=10)
    assert e.code() == grpc.StatusCode.UNAVAILABLE
    assert e.details() == "no controller streams here"


def test_deadline_bounds_a_slow_handler(channel, server):
    e = rpc_error(unary(channel), pb.GetSessionsRequest(), metadata=[("x-sleep-ms", "5000")],
                  timeout=0.3)
    assert e.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    e = rpc_error(stream(channel), pb.ViewerConnectRequest(), metadata=[("x-sleep-ms", "5000")],
                  timeout=0.3)
    assert e.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    # The endpoint is still fine afterwards.
    assert len(unary(channel)(pb.GetSessionsRequest(), timeout=10).sessions) == 3


def test_many_concurrent_calls_on_shared_and_separate_connections(server):
    channels = [grpc.insecure_channel(f"127.0.0.1:{server.port}") for _ in range(4)]
    try:
        def one(i):
            ch = channels[i % len(channels)]
            if i % 5 == 0:
                got = list(stream(ch)(pb.ViewerConnectRequest(), timeout=30,
                                      metadata=[("x-count", "20"), ("x-interval-ms", "5")]))
                return len(got) == 20
            return len(unary(ch)(pb.GetSessionsRequest(), timeout=30).sessions) == 3
        # More calls in flight than one connection's 128 streams.
        with ThreadPoolExecutor(max_workers=300) as pool:
            assert all(pool.map(one, range(1500)))
    finally:
        for ch in channels:
            ch.close()


@pytest.mark.parametrize("size,code", [
    (4 * 1024 * 1024, grpc.StatusCode.OK),
    (4 * 1024 * 1024 + 1, grpc.StatusCode.RESOURCE_EXHAUSTED),
])
def test_request_size_limit_is_4_mib(channel, size, code):
    # An unknown length-delimited field (number 3) padded to `size` bytes in
    # all: a valid, empty GetSessionsRequest.
    n = size - 5
    payload = b"\x1a" + bytes([0x80 | (n & 0x7f), 0x80 | ((n >> 7) & 0x7f),
                               0x80 | ((n >> 14) & 0x7f), n >> 21]) + b"\0" * n
    assert len(payload) == size
    call = channel.unary_unary(GET_SESSIONS, request_serializer=lambda b: b,
                               response_deserializer=pb.Sessions.FromString)
    if code == grpc.StatusCode.OK:
        assert len(call(payload, timeout=30).sessions) == 3
    else:
        assert rpc_error(call, payload, timeout=30).code() == code
