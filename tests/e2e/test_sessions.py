"""Sessions, the viewer service and the controller's session methods."""
import re
import socket
import struct
import threading
import time

import grpc
import pytest

import remote_pb2 as pb
from support.clients import CONTROLLER, VIEWER, Client, metadata


@pytest.fixture
def client(server):
    c = Client(server.port)
    yield c
    c.close()


def sessions(client):
    return {s.session_token.token: s for s in client.call(CONTROLLER + "GetSessions").sessions}


def test_first_connect_assigns_a_new_session_and_instance_1(server, client):
    start = len(server.lines())
    stream = client.stream(VIEWER + "Connect")
    first = next(stream)
    assert first.WhichOneof("update") == "assignment"
    token = first.assignment.session_token.token
    assert re.fullmatch("[a-z]{4}", token)
    assert first.assignment.instance_id.id == "1"
    server.wait_line(f'instance "1" in session "{token}" connected')
    lines = server.lines()[start:]
    expected = [
        "there are 0 sessions",
        f'[viewer] new instance id for session: "{token}"',
        f'session "{token}" has 0 viewers',
        f'[viewer] connect: "{token}" "1"',
        f'instance "1" in session "{token}" connected',
    ]
    assert [l for l in lines if l in expected] == expected

    second = client.stream(VIEWER + "Connect", md=metadata(token))
    assert next(second).assignment.instance_id.id == "2"
    info = sessions(client)[token]
    assert sorted(v.info.instance_id.id for v in info.viewers) == ["1", "2"]
    assert list(info.controllers) == []
    stream.cancel()
    second.cancel()


def test_heartbeats_number_per_task_and_continue_across_reconnect(server, client):
    old = client.stream(VIEWER + "Connect", md=metadata("abcd", "7"))
    assert next(old).WhichOneof("update") == "assignment"
    hb = next(old)
    assert hb.WhichOneof("update") == "heartbeat" and hb.heartbeat.sequence == 0
    info = sessions(client)["abcd"].viewers[0].info
    assert info.state == pb.CONNECTED and info.HasField("connected_since")

    new = client.stream(VIEWER + "Connect", md=metadata("abcd", "7"))
    server.wait_line('instance "7" in session "abcd" reconnected')
    server.wait_line("exiting")
    # The old call ends normally; the new one gets no assignment and the
    # heartbeat count goes on.
    assert list(old) == []
    assert old.code() == grpc.StatusCode.OK
    nxt = next(new)
    assert nxt.WhichOneof("update") == "heartbeat"
    assert nxt.heartbeat.sequence == 1
    new.cancel()


@pytest.mark.parametrize("md,code,message", [
    (metadata(instance="1"), grpc.StatusCode.INVALID_ARGUMENT, 'missing "session-token" metadata'),
    (metadata("abcd"), grpc.StatusCode.INVALID_ARGUMENT, 'missing "instance-id" metadata'),
    (metadata("nope", "1"), grpc.StatusCode.NOT_FOUND, 'session "nope" does not exist'),
])
def test_viewer_disconnect_errors(client, md, code, message):
    with pytest.raises(grpc.RpcError) as e:
        client.call(VIEWER + "Disconnect", md=md)
    assert e.value.code() == code and e.value.details() == message


def test_viewer_disconnect_removes_the_instance(server, client):
    s = client.stream(VIEWER + "Connect", md=metadata("wxyz"))
    next(s)
    with pytest.raises(grpc.RpcError) as e:
        client.call(VIEWER + "Disconnect", md=metadata("wxyz", "9"))
    assert e.value.code() == grpc.StatusCode.NOT_FOUND
    assert e.value.details() == 'viewer instance "9" does not exist'
    client.call(VIEWER + "Disconnect", md=metadata("wxyz", "1"))
    server.wait_line('[viewer] disconnect: "wxyz" "1"')
    assert list(sessions(client)["wxyz"].viewers) == []
    # The stream task keeps going: the stream still gets heartbeats.
    assert next(s).WhichOneof("update") == "heartbeat"
    s.cancel()


def test_update_subscription_and_controller_methods(server, client):
    assert client.call(VIEWER + "UpdateSubscription", md=metadata("any", "x")) == pb.Empty()
    server.wait_line('update subscription: "any" "x"')
    with pytest.raises(grpc.RpcError) as e:
        client.call(VIEWER + "UpdateSubscription", md=metadata("any"))
    assert e.value.details() == 'missing "instance-id" metadata'

    assert client.call(CONTROLLER + "Disconnect", md=metadata("none", "c")) == pb.Empty()
    server.wait_line('[controller] disconnect: "none" "c"')
    with pytest.raises(grpc.RpcError) as e:
        client.call(CONTROLLER + "Disconnect", md=metadata(instance="c"))
    assert e.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert e.value.details() == 'missing "session-token" metadata'

    stream = client.stream(CONTROLLER + "Connect", md=metadata("q", "r"))
    assert list(stream) == [] and stream.code() == grpc.StatusCode.OK
    assert client.call(CONTROLLER + "GetSessions") == pb.Sessions()


def test_metadata_values_are_taken_as_sent_and_checked(server):
    from transport_support import H2Client, parse_frames, status_of
    h2c = H2Client(server.port)

    def connect(headers):
        sid = h2c.request(VIEWER + "Connect", b"\0\0\0\0\0", headers, end=True)
        st = h2c.streams[sid]
        h2c.pump(lambda: len(st.data) >= 5 and len(parse_frames(st.data[:5 + st.data[4]])) == 1)
        flag, payload = parse_frames(st.data[:5 + st.data[4]])[0]
        return pb.ViewerUpdate.FromString(payload).assignment

    a = connect([("session-token", b"a b\tc"), ("instance-id", b"x y")])
    assert (a.session_token.token, a.instance_id.id) == ("a b\tc", "x y")
    # Bytes above 127 are not a usable token: a fresh session is made.
    a = connect([("session-token", b"caf\xc3\xa9")])
    assert re.fullmatch("[a-z]{4}", a.session_token.token)
    st = h2c.call(VIEWER + "Disconnect", b"\0\0\0\0\0",
                  [("session-token", b"ok"), ("instance-id", b"\xff")])
    assert status_of(st) == (3, 'failed to decode "instance-id" metadata')
    h2c.close()


def test_limits(make_server):
    server = make_server(max_sessions=1, max_viewers=1)
    client = Client(server.port)
    s1 = client.stream(VIEWER + "Connect")
    token = next(s1).assignment.session_token.token
    with pytest.raises(grpc.RpcError) as e:
        next(client.stream(VIEWER + "Connect"))
    assert e.value.code() == grpc.StatusCode.UNAVAILABLE
    assert e.value.details() == "maximum number of sessions (1) exceeded"
    with pytest.raises(grpc.RpcError) as e:
        next(client.stream(VIEWER + "Connect", md=metadata(token)))
    assert e.value.details() == "maximum number of viewers (1) exceeded"
    # Presenting a token or an id bypasses the limits.
    s2 = client.stream(VIEWER + "Connect", md=metadata("mine", "1"))
    assert next(s2).assignment.session_token.token == "mine"
    s3 = client.stream(VIEWER + "Connect", md=metadata(token, "5"))
    assert next(s3).assignment.instance_id.id == "5"
    for s in (s1, s2, s3):
        s.cancel()
    client.close()


def test_vanished_viewer_is_removed_after_the_timeout(make_server):
    server = make_server(viewer_timeout=0)
    client = Client(server.port)
    s = client.stream(VIEWER + "Connect", md=metadata("gone"))
    next(s)
    s.cancel()
    server.wait_line('can no longer send to "gone" "1"', stream="err", timeout=15)
    server.wait_line('removed "gone" "1"', stream="err")
    assert not any("failed to remove" in l for l in server.lines("err"))
    assert list(sessions(client)["gone"].viewers) == []
    client.close()


def test_stop_ends_every_viewer_task_and_streams_stay_open(server, client):
    streams = [client.stream(VIEWER + "Connect", md=metadata("stop")) for _ in range(3)]
    for s in streams:
        next(s)
    server.stop()
    server.wait_line("shutdown from open connection", count=3)
    time.sleep(0.3)
    assert len([l for l in server.lines() if l == "shutdown from open connection"]) == 3, "\n".join(server.lines())
    for s in streams:
        assert s.running()
        s.cancel()


def test_a_viewer_that_stops_reading_slows_only_itself(server, client):
    # A raw HTTP/2 client that opens a viewer stream and never reads it, so
    # its flow-control window fills up while heartbeats keep coming.
    import h2.config
    import h2.connection
    sock = socket.create_connection(("127.0.0.1", server.port))
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16})
    sock.sendall(conn.data_to_send())
    conn.send_headers(1, [(":method", "POST"), (":scheme", "http"),
                          (":path", VIEWER + "Connect"), (":authority", "x"),
                          ("content-type", "application/grpc"), ("te", "trailers"),
                          ("session-token", "slow"), ("instance-id", "1")])
    conn.send_data(1, b"\x00\x00\x00\x00\x00", end_stream=True)
    sock.sendall(conn.data_to_send())
    server.wait_line('instance "1" in session "slow" connected')
    # Everything else keeps answering promptly.
    for i in range(20):
        t = time.monotonic()
        s = client.stream(VIEWER + "Connect", md=metadata("slow", str(i + 2)))
        next(s)
        s.cancel()
        client.call(CONTROLLER + "GetSessions")
        assert time.monotonic() - t < 2
    # Reconnecting the stalled viewer does not hang either.
    s = client.stream(VIEWER + "Connect", md=metadata("slow", "1"))
    server.wait_line('instance "1" in session "slow" reconnected')
    s.cancel()
    sock.close()


def test_burst_of_connects_and_disconnects(server):
    # At most 128 calls run at once on one connection: spread them.
    clients = [Client(server.port) for _ in range(3)]
    client = clients[0]
    streams = []
    for i in range(300):
        streams.append(clients[i % 3].stream(VIEWER + "Connect", md=metadata("burst", str(i))))
    for s in streams:
        assert next(s).WhichOneof("update") == "assignment"
    errors = []

    def drop(lo, hi):
        c = Client(server.port)
        try:
            for i in range(lo, hi):
                c.call(VIEWER + "Disconnect", md=metadata("burst", str(i)))
        except grpc.RpcError as e:
            errors.append(e)
        c.close()
    threads = [threading.Thread(target=drop, args=(k * 100, k * 100 + 100)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for s in streams:
        s.cancel()
    assert list(sessions(client)["burst"].viewers) == []
    for c in clients:
        c.close()


def test_a_server_confined_to_one_cpu_serves_streams_and_calls(make_server):
    # On one CPU the runtime's workers never run at once and its scheduler is
    # told so; no call or stream may then wait for a worker that never wakes.
    server = make_server(cpus="0")
    clients = [Client(server.port) for _ in range(3)]
    streams = []
    try:
        streams = [c.stream(VIEWER + "Connect") for c in clients for _ in range(5)]
        tokens = {next(s).assignment.session_token.token for s in streams}
        assert len(tokens) == 15
        for c in clients:
            listed = sessions(c)
            assert tokens <= set(listed)
            assert all(len(listed[t].viewers) == 1 for t in tokens)
    finally:
        for s in streams:
            s.cancel()
        for c in clients:
            c.close()


def test_a_viewer_that_never_reads_times_out_like_a_vanished_one(make_server):
    from transport_support import H2Client, frame
    import h2.settings
    server = make_server(viewer_timeout=1)
    client = Client(server.port)
    stalled = H2Client(server.port, auto_ack=False)
    stalled.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16})
    stalled.request(VIEWER + "Connect", frame(b""),
                    [("session-token", "deaf"), ("instance-id", "1")])
    server.wait_line('instance "1" in session "deaf" connected')
    server.wait_line('can no longer send to "deaf" "1"', stream="err", timeout=25)
    server.wait_line('removed "deaf" "1"', stream="err")
    assert not any("failed to remove" in l for l in server.lines("err"))
    stalled.close()
    client.close()


def test_a_watcher_of_a_removed_session_is_told(make_server):
    server = make_server(viewer_timeout=1)
    client = Client(server.port)
    viewer = client.stream(VIEWER + "Connect", md=metadata("fleeting"))
    next(viewer)
    watch = client.stream(CONTROLLER + "WatchSession", md=metadata("fleeting", "c"))
    assert next(watch).viewers
    viewer.cancel()
    with pytest.raises(grpc.RpcError) as ended:
        for _ in watch:
            pass
    assert (ended.value.code(), ended.value.details()) == (
        grpc.StatusCode.NOT_FOUND, 'session "fleeting" does not exist')
    assert server.wait_line('removed empty session "fleeting"', timeout=1)
    client.close()


def test_empty_sessions_go_and_overlong_identifiers_are_refused(make_server):
    server = make_server(viewer_timeout=1)
    client = Client(server.port)
    left = client.stream(VIEWER + "Connect", md=metadata("left"))
    next(left)
    kept = client.stream(VIEWER + "Connect", md=metadata("kept"))
    next(kept)
    client.call(VIEWER + "Disconnect", md=metadata("left", "1"))
    deadline = time.monotonic() + 10
    while "left" in sessions(client) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert set(sessions(client)) == {"kept"}
    server.wait_line('removed empty session "left"')

    longest = "t" * 128
    assert next(client.stream(VIEWER + "Connect", md=metadata(longest, "i" * 128))
                ).assignment.session_token.token == longest
    for method, md, key in [
            (VIEWER + "Connect", metadata("t" * 129), "session-token"),
            (VIEWER + "Connect", metadata("abcd", "i" * 129), "instance-id"),
            (VIEWER + "Disconnect", metadata("t" * 129, "1"), "session-token"),
            (CONTROLLER + "AddAudioInputStream", metadata("abcd", "i" * 129), "instance-id")]:
        with pytest.raises(grpc.RpcError) as e:
            if method == VIEWER + "Connect":
                next(client.stream(method, md=md))
            else:
                client.call(method, md=md)
        assert e.value.code() == grpc.StatusCode.INVALID_ARGUMENT, method
        assert e.value.details() == f'"{key}" metadata longer than 128 bytes'
    left.cancel()
    kept.cancel()
    client.close()
