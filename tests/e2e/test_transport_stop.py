"""Graceful stop: no new connections, GOAWAY to HTTP/2 peers, idle HTTP/1.1
connections closed, open streams kept until their clients end them."""
import socket
import threading
import time

import grpc
import h2.errors

import remote_pb2 as pb
from transport_support import VIEWER_CONNECT, EndpointProcess, H2Client


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


def test_stop_keeps_open_streams_until_their_clients_end_them():
    server = EndpointProcess()
    try:
        channel = grpc.insecure_channel(f"127.0.0.1:{server.port}")
        call = channel.unary_stream(
            VIEWER_CONNECT, request_serializer=pb.ViewerConnectRequest.SerializeToString,
            response_deserializer=pb.ViewerUpdate.FromString)(
                pb.ViewerConnectRequest(), metadata=[("x-count", "-1"), ("x-interval-ms", "20")])
        received = []
        reader = threading.Thread(target=lambda: [received.append(u) for u in _until_cancel(call)])
        reader.start()
        other_h2 = H2Client(server.port)
        other_h2.pump(lambda: other_h2.settings)
        idle = socket.create_connection(("127.0.0.1", server.port))
        idle.sendall(b"OPTIONS / HTTP/1.1\r\nhost: x\r\norigin: o\r\n"
                     b"access-control-request-method: POST\r\n\r\n")
        assert idle.recv(65536).startswith(b"HTTP/1.1 200")
        _wait(lambda: len(received) > 0)

        server.stop()
        other_h2.pump(lambda: other_h2.goaway is not None)
        assert other_h2.goaway.error_code == h2.errors.ErrorCodes.NO_ERROR
        idle.settimeout(10)
        assert idle.recv(65536) == b""                     # idle HTTP/1.1 closed
        _wait(lambda: refused(server.port))
        # The open stream still flows, and the process is still serving it.
        seen = len(received)
        _wait(lambda: len(received) > seen + 10)
        assert server.proc.poll() is None

        call.cancel()
        reader.join(10)
        channel.close()
        assert server.proc.wait(10) == 0
        server.wait_line(lambda l: l == "stopped")
    finally:
        server.kill()


def _until_cancel(call):
    try:
        yield from call
    except grpc.RpcError as e:
        assert e.code() == grpc.StatusCode.CANCELLED


def _wait(pred, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)
