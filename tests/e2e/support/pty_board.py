"""A stand-in for the LED controller board on a pseudo-terminal.

The server opens `board.path` like a real serial device. The board answers as
the firmware does (ALREADY_CONNECTED to a connection request, an echo of every
configuration value, ACK after a configuration and after each colour) and
misbehaves on demand. Every byte the server sent and every colour are kept.
"""
import os
import select
import threading
import time
import tty

CONNECT, ALREADY_CONNECTED, INIT, DATA, ACK = 0x00, 0x01, 0x02, 0x03, 0x04


class PtyBoard:
    def __init__(self, connect_replies=b"", ignore_connect=False, silent=False,
                 after_accept=b"", echo_overrides=None, before_ack=b""):
        """
        connect_replies: answers to the first connection requests, in order;
            later requests are accepted.
        ignore_connect: never answer a connection request.
        silent: never send anything.
        after_accept: stray bytes sent right after accepting.
        echo_overrides: {echo index: bytes} replacing configuration echoes;
            index 0 is the strip count, then pin and LED count of each strip.
        before_ack: bytes sent before every ACK.
        """
        self.connect_replies = bytes(connect_replies)
        self.ignore_connect = ignore_connect
        self.silent = silent
        self.after_accept = bytes(after_accept)
        self.echo_overrides = dict(echo_overrides or {})
        self.before_ack = bytes(before_ack)

        self.master, self._slave = os.openpty()
        # The slave stays open here too, so the master never reads EIO
        # between the server's opens.
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self._stop_r, self._stop_w = os.pipe()

        self._cond = threading.Condition()
        self.received = bytearray()
        self.colors = []
        self.connect_requests = 0
        self._state = "idle"
        self._need = 0
        self._frame = bytearray()
        self._strips_left = 0
        self._echo_index = 0

        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Stops answering and closes both sides, as when unplugged."""
        if self._thread is None:
            return
        os.write(self._stop_w, b"x")
        self._thread.join()
        self._thread = None
        for fd in (self.master, self._slave, self._stop_r, self._stop_w):
            os.close(fd)

    def send(self, data):
        """Writes bytes to the server now."""
        os.write(self.master, bytes(data))

    def wait_for_colors(self, n, timeout=30.0):
        """True once at least `n` colours arrived within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.colors) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def snapshot(self):
        """(received bytes, colours) as they stand."""
        with self._cond:
            return bytes(self.received), list(self.colors)

    def _run(self):
        while True:
            ready, _, _ = select.select([self.master, self._stop_r], [], [])
            if self._stop_r in ready:
                return
            try:
                data = os.read(self.master, 256)
            except OSError:
                time.sleep(0.001)
                continue
            for b in data:
                replies = self._on_byte(b)
                if replies and not self.silent:
                    os.write(self.master, replies)

    def _on_byte(self, b):
        with self._cond:
            try:
                self.received.append(b)
                if self._state == "idle":
                    return self._on_instruction(b)
                self._frame.append(b)
                if len(self._frame) < self._need:
                    return b""
                return self._on_frame(bytes(self._frame))
            finally:
                self._cond.notify_all()

    def _on_instruction(self, b):
        if b == CONNECT:
            i = self.connect_requests
            self.connect_requests += 1
            if self.ignore_connect:
                return b""
            if i < len(self.connect_replies):
                return self.connect_replies[i:i + 1]
            return bytes([ALREADY_CONNECTED]) + self.after_accept
        if b == INIT:
            self._begin("count", 4)
            self._echo_index = 0
        elif b == DATA:
            self._begin("data", 3)
        return b""

    def _begin(self, state, need):
        self._state, self._need, self._frame = state, need, bytearray()

    def _on_frame(self, frame):
        ack = self.before_ack + bytes([ACK])
        if self._state == "data":
            self.colors.append(tuple(frame))
            self._state = "idle"
            return ack
        if self._state == "count":
            self._strips_left = int.from_bytes(frame, "little", signed=True)
        elif self._state == "lights":
            self._strips_left -= 1
        done = self._strips_left <= 0
        if done:
            self._state = "idle"
        elif self._state == "pin":
            self._begin("lights", 4)
        else:
            self._begin("pin", 1)
        echo = self.echo_overrides.get(self._echo_index, frame)
        self._echo_index += 1
        return echo + (ack if done else b"")
