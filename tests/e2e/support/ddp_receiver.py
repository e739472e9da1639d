"""A DDP receiver written from the public protocol description: a 10-byte
header (flags with version 1 in the top two bits and push in bit 0, a
sequence number, a data type, a destination, a 32-bit data offset and a
16-bit data length, both big-endian), then the data. Frames are gathered by
offset and complete when a packet with the push flag arrives."""
import socket
import struct
import threading
import time


class DdpReceiver:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.frames = []        # (arrival, bytes, packets)
        self.headers = []       # every header, as a tuple
        self._partial = bytearray()
        self._packets = 0
        self._cond = threading.Condition()
        self._running = True
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while self._running:
            try:
                data = self.sock.recv(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            flags, seq, dtype, dest, offset, length = struct.unpack(">BBBBIH", data[:10])
            assert flags >> 6 == 1, f"DDP version {flags >> 6}"
            assert len(data) == 10 + length
            body = data[10:]
            end = offset + length
            if len(self._partial) < end:
                self._partial.extend(bytes(end - len(self._partial)))
            self._partial[offset:end] = body
            self._packets += 1
            with self._cond:
                self.headers.append((flags, seq, dtype, dest, offset, length))
                if flags & 0x01:  # push: the frame is complete
                    self.frames.append((time.monotonic(), bytes(self._partial), self._packets))
                    self._partial = bytearray()
                    self._packets = 0
                    self._cond.notify_all()

    def wait_for(self, predicate, timeout):
        """Waits for a frame for which predicate(frame_bytes) holds; returns
        (arrival, bytes, packets) or None."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for f in self.frames[seen:]:
                    if predicate(f[1]):
                        return f
                seen = len(self.frames)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def count(self):
        with self._cond:
            return len(self.frames)

    def close(self):
        self._running = False
        self.sock.close()
        self._thread.join(timeout=2)
