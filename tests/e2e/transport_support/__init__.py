"""Transport test helpers: the test endpoint in a child process, gRPC
framing, and a raw HTTP/2 client for what grpcio cannot express."""
import base64
import os
import select
import signal
import socket
import struct
import subprocess
import threading
import time

import h2.config
import h2.connection
import h2.events

BUILD = os.environ.get("ZARBO_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "build")
BINARY = os.path.join(BUILD, "bin", "grpc-test-server")

GET_SESSIONS = "/proto.grpc.RemoteController/GetSessions"
VIEWER_CONNECT = "/proto.grpc.RemoteViewer/Connect"


class EndpointProcess:
    """grpc-test-server on a free port, its console lines collected."""

    def __init__(self, *args):
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen([BINARY, "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        threading.Thread(target=self._pump, daemon=True).start()
        line = self.wait_line(lambda l: l.startswith("listening on "))
        self.port = int(line.split()[-1])

    def _pump(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_line(self, pred, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for l in self.lines:
                    if pred(l):
                        return l
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no matching line in {self.lines!r}")
                self._cond.wait(left)

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for l in f:
                if l.startswith("VmRSS:"):
                    return int(l.split()[1])
        return 0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)


def frame(payload, flag=0):
    return struct.pack(">BI", flag, len(payload)) + payload


def parse_frames(body):
    """[(flag, payload)] of a complete framed body."""
    out, i = [], 0
    while i + 5 <= len(body):
        flag, n = struct.unpack(">BI", body[i:i + 5])
        out.append((flag, body[i + 5:i + 5 + n]))
        i += 5 + n
    assert i == len(body), "trailing partial frame"
    return out


def web_trailers(payload):
    """The header block of a gRPC-Web trailer frame as a dict."""
    out = {}
    for line in payload.decode().split("\r\n"):
        if line:
            k, v = line.split(":", 1)
            out[k.strip()] = v.strip()
    return out


def b64(data):
    return base64.b64encode(data)


class Stream:
    def __init__(self):
        self.headers = None
        self.data = b""
        self.trailers = None
        self.reset = None
        self.ended = False


class H2Client:
    """A plain HTTP/2 client on one socket; events are collected per stream.
    With auto_ack=False received data is never acknowledged, so the peer's
    flow-control windows close like a client that stopped reading."""

    def __init__(self, port, auto_ack=True, preface=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.auto_ack = auto_ack
        self.streams = {}
        self.goaway = None
        self.closed = False
        self.settings = {}
        if preface:
            self.conn.initiate_connection()
            self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path, body=b"", headers=(), end=True, content_type="application/grpc"):
        sid = self.conn.get_next_available_stream_id()
        hdrs = [(":method", "POST"), (":scheme", "http"), (":authority", "localhost"),
                (":path", path), ("content-type", content_type), ("te", "trailers"),
                *headers]
        self.conn.send_headers(sid, hdrs, end_stream=end and not body)
        if body:
            self.conn.send_data(sid, body, end_stream=end)
        self.streams[sid] = Stream()
        self.flush()
        return sid

    def send_body(self, sid, data, end=False, timeout=10.0):
        """Sends `data` on `sid` as the peer's flow-control windows allow;
        stops early once the stream has been answered or reset."""
        s = self.streams[sid]
        while data and not (s.headers or s.reset is not None):
            room = min(self.conn.local_flow_control_window(sid),
                       self.conn.max_outbound_frame_size, len(data))
            if room == 0:
                self.pump(lambda: s.headers or s.reset is not None
                          or self.conn.local_flow_control_window(sid) > 0, timeout)
                continue
            self.conn.send_data(sid, data[:room])
            data = data[room:]
            self.flush()
        if end and not data:
            self.conn.end_stream(sid)
            self.flush()

    def reset(self, sid):
        self.conn.reset_stream(sid)
        self.flush()

    def pump(self, until, timeout=10.0):
        """Processes incoming frames until `until()` is true."""
        deadline = time.monotonic() + timeout
        while not until():
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting on the server")
            if self.closed:
                raise AssertionError("connection closed")
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                continue
            data = self.sock.recv(65536)
            if not data:
                self.closed = True
                if until():
                    return
                raise AssertionError("connection closed")
            for ev in self.conn.receive_data(data):
                self._event(ev)
            self.flush()

    def _event(self, ev):
        s = self.streams.get(getattr(ev, "stream_id", None))
        if isinstance(ev, h2.events.ResponseReceived):
            s.headers = dict(ev.headers)
            if ev.stream_ended:
                s.ended = True
        elif isinstance(ev, h2.events.DataReceived):
            s.data += ev.data
            if self.auto_ack:
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.TrailersReceived):
            s.trailers = dict(ev.headers)
        elif isinstance(ev, h2.events.StreamEnded):
            s.ended = True
        elif isinstance(ev, h2.events.StreamReset):
            if s is not None:
                s.reset = ev.error_code
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.goaway = ev
        elif isinstance(ev, h2.events.RemoteSettingsChanged):
            for k, v in ev.changed_settings.items():
                self.settings[k] = v.new_value

    def call(self, path, body=b"", headers=(), timeout=10.0, **kw):
        sid = self.request(path, body, headers, **kw)
        s = self.streams[sid]
        self.pump(lambda: s.ended or s.reset is not None, timeout)
        return s

    def close(self):
        self.sock.close()


def status_of(stream):
    """(grpc-status, grpc-message) from trailers or a trailers-only head."""
    src = stream.trailers if stream.trailers is not None else stream.headers
    return int(src["grpc-status"]), src.get("grpc-message")
