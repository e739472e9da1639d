"""The launcher: failures end it with a status, a stop ends open calls with
one, a bad show file is named line by line, and a good one comes up on its
own, after a restart too; controller calls need the key it makes and keeps
unless told otherwise."""
import http.client
import os
import signal
import socket
import stat
import subprocess
import sys
import time
import urllib.parse

import grpc
import pytest

import remote_pb2 as pb
from support.clients import CONTROLLER, VIEWER, Client, metadata
from support.launcher import LAUNCHER, Launcher
from support.pty_board import PtyBoard
from support.pulse import pulse, tone  # noqa: F401
from support.server import free_port, wait_port
from support.threads import policies, process_may_run_realtime, sanitized_tree
from transport_support import BUILD, frame, parse_frames, web_trailers


def ports():
    return ["--port", str(free_port()), "--frontend-port", str(free_port())]


def test_a_taken_port_ends_the_launcher_with_status_1():
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        launcher = Launcher("--port", str(port), "--frontend-port", str(free_port()))
        assert launcher.wait(timeout=10) == 1
    assert f"grpc listening at 0.0.0.0:{port}" in launcher.lines()
    assert any(l.startswith("failed to run zarbo: Address already in use")
               for l in launcher.lines("err")), launcher.lines("err")


def test_a_missing_frontend_folder_is_said_once(tmp_path):
    args = ports()
    launcher = Launcher(*args, "--frontend-dir", str(tmp_path / "nothing"))
    try:
        launcher.wait_line("grpc listening at")
        frontend = int(args[3])
        assert wait_port(frontend)
        for _ in range(2):
            c = http.client.HTTPConnection("127.0.0.1", frontend, timeout=10)
            c.request("GET", "/")
            assert c.getresponse().status == 404
            c.close()
        launcher.signal(signal.SIGTERM)
        assert launcher.wait(timeout=10) == 0
        said = [l for l in launcher.lines("err") if str(tmp_path / "nothing") in l]
        assert len(said) == 1 and "does not exist" in said[0], launcher.lines("err")
    finally:
        launcher.kill()


def web_stream(port, token):
    """A viewer stream over gRPC-Web on HTTP/1.1, its first message read."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("POST", VIEWER + "Connect", body=frame(b""), headers={
        "content-type": "application/grpc-web+proto", "session-token": token})
    r = c.getresponse()
    assert r.status == 200
    head = r.read(5)
    r.read(int.from_bytes(head[1:5], "big"))
    return c, r


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_ends_open_streams_with_a_status_and_exits_0(sig):
    args = ports()
    launcher = Launcher(*args)
    try:
        port = int(args[1])
        assert wait_port(port)
        client = Client(port)
        native = client.stream(VIEWER + "Connect", md=metadata("stop"))
        assert next(native).WhichOneof("update") == "assignment"
        conn, web = web_stream(port, "stop")

        launcher.signal(sig)
        with pytest.raises(grpc.RpcError) as ended:
            for _ in native:
                pass
        assert ended.value.code() == grpc.StatusCode.UNAVAILABLE
        assert ended.value.details() == "server is stopping"
        frames = parse_frames(web.read())  # the rest, up to the trailer frame
        flag, trailer = frames[-1]
        assert flag == 0x80
        t = web_trailers(trailer)
        assert t["grpc-status"] == "14"
        assert urllib.parse.unquote(t["grpc-message"]) == "server is stopping"
        assert launcher.wait(timeout=10) == 0
        conn.close()
        client.close()
    finally:
        launcher.kill()


@pytest.mark.parametrize("text, where", [
    ('[session]\nname = ""\n', "show.toml:2: session.name:"),
    ('[session]\nname = "s"\n\n[input]\nanalyzers = ["spectral", "loud"]\n',
     "show.toml:5: input.analyzers[1]:"),
    ('[session]\nname = "s"\n[input]\nanalyzers = ["spectral"]\n[[lights]]\n'
     'serial_port = "/dev/ttyUSB0"\nstrips = [{ num_lights = 8, pin = 300 }]\n',
     "show.toml:7: lights[0].strips[0].pin:"),
    ('[session]\nname = "s"\n[input]\n[output]\ncolour = "red"\n', "show.toml:5: output.colour:"),
    ('[session]\nname = "s"\n[input]\ndevice = default\n', "show.toml:4: device:"),
    ('[input]\ndevice = "default"\n', "show.toml:1: (top): missing table [session]"),
])
def test_a_bad_show_file_names_line_and_key(tmp_path, text, where):
    (tmp_path / "show.toml").write_text(text)
    launcher = Launcher(*ports(), "--show", "show.toml", cwd=tmp_path)
    assert launcher.wait(timeout=10) == 2
    assert any(where in l for l in launcher.lines("err")), launcher.lines("err")
    assert not any("listening" in l for l in launcher.lines())


SHOW = """\
[session]
name = "stage"

[input]
analyzers = ["spectral", "tempo"]

[[lights]]
serial_port = "{path}"
strips = [{{ num_lights = 30, pin = 6 }}]
"""


def test_a_show_comes_up_with_no_client_and_again_after_a_restart(tmp_path, pulse):
    # The launcher lets the audio threads run real-time where it may.
    realtime = process_may_run_realtime() and not sanitized_tree(BUILD)
    board = PtyBoard()
    show = tmp_path / "show.toml"
    show.write_text(SHOW.format(path=board.path))
    playing = pulse.play(tone(440, 1.0, amplitude=0.9) * 90, wait=False)
    try:
        for run in (1, 2):
            seen = len(board.snapshot()[1])
            args = ports()
            launcher = Launcher(*args, "--show", str(show), "--serial-ports", "/dev/pts/*",
                                env=pulse.env)
            try:
                launcher.wait_line("show 'stage' is up", timeout=60)
                for line in ("input device opened:", "spectral analyzer running",
                             "tempo analyzer running", f"lights device opened: {board.path}"):
                    launcher.wait_line(line)
                assert board.wait_for_colors(seen + 30, timeout=40)
                assert any(c != (0, 0, 0) for c in board.snapshot()[1][seen:]), "lights stayed dark"
                assert board.connect_requests == run
                recorder = policies(launcher.proc.pid, "zarbo input")
                assert set(recorder.values()) == {
                    os.SCHED_RR if realtime else os.SCHED_OTHER}, recorder
                # The session is there for viewers, holding only what the show made.
                client = Client(int(args[1]))
                sessions = client.call(CONTROLLER + "GetSessions", md=bearer(launcher.printed_key()))
                assert [s.session_token.token for s in sessions.sessions] == ["stage"]
                assert list(sessions.sessions[0].viewers) == []
                client.close()
                launcher.signal(signal.SIGTERM)
                assert launcher.wait(timeout=10) == 0
            finally:
                launcher.kill()
    finally:
        playing.stop()
        board.close()


def bearer(key):
    return [("authorization", f"Bearer {key}")]


def controller_call(port, md=()):
    """The status of a GetSessions call."""
    client = Client(port)
    try:
        client.call(CONTROLLER + "GetSessions", md=md)
        return grpc.StatusCode.OK
    except grpc.RpcError as e:
        return e.code()
    finally:
        client.close()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_without_key_flags_a_key_is_made_kept_and_printed_nowhere_else(tmp_path):
    key_file = tmp_path / "zarbo" / "controller-key"
    keys = []
    for run in (1, 2):
        args = ports()
        port, frontend = int(args[1]), int(args[3])
        launcher = Launcher(*args, state=tmp_path)
        try:
            key = launcher.printed_key()
            assert controller_call(port) == grpc.StatusCode.UNAUTHENTICATED
            assert controller_call(port, bearer(key)) == grpc.StatusCode.OK
            launcher.signal(signal.SIGTERM)
            assert launcher.wait(timeout=10) == 0
        finally:
            launcher.kill()
        keys.append(key)
        said = launcher.lines() + launcher.lines("err")
        addresses = [l for l in said if l.startswith("controller address: ")]
        assert [l for l in said if key in l] == addresses
        assert f"controller address: http://127.0.0.1:{frontend}/control/?port={port}#key={key}" \
            in addresses
        assert mode(key_file) == 0o600 and mode(key_file.parent) == 0o700
        key_file.chmod(0o644)  # a loosened copy is tightened again
    assert keys[0] == keys[1] and len(keys[0]) >= 22  # 128 bits, base64url

    printed = Launcher("--print-controller-url", "--bind", "127.0.0.1", state=tmp_path)
    assert printed.wait(timeout=10) == 0
    assert printed.lines() == [f"controller address: http://127.0.0.1:8888/control/#key={keys[0]}"]

    # Into the service manager's journal the key is not written.
    as_journal = ("import os, sys; s = os.fstat(1); "
                  "os.environ['JOURNAL_STREAM'] = f'{s.st_dev}:{s.st_ino}'; "
                  "os.execv(sys.executable, [sys.executable] + sys.argv[1:])")
    r = subprocess.run([sys.executable, "-c", as_journal, LAUNCHER, "--print-controller-url",
                        "--bind", "127.0.0.1"], capture_output=True, text=True, timeout=30,
                       env={**os.environ, "XDG_STATE_HOME": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    assert "controller address: http://127.0.0.1:8888/control/\n" in r.stdout
    assert keys[0] not in r.stdout + r.stderr and "--print-controller-url" in r.stdout


def test_open_controller_lets_a_call_without_the_key_through(tmp_path):
    args = ports()
    launcher = Launcher(*args, "--open-controller", state=tmp_path)
    try:
        line = launcher.wait_line("controller address: ")
        assert "#key=" not in line
        assert controller_call(int(args[1])) == grpc.StatusCode.OK
        assert "controller key: none, anyone who reaches the port may control sessions" \
            in launcher.lines()
        launcher.signal(signal.SIGTERM)
        assert launcher.wait(timeout=10) == 0
    finally:
        launcher.kill()
    assert not (tmp_path / "zarbo").exists()


@pytest.mark.parametrize("state, message", [
    ("file", "Not a directory"),
    ("junk", "holds no key"),
])
def test_a_key_that_cannot_be_kept_or_read_ends_the_launcher_with_status_2(tmp_path, state,
                                                                           message):
    if state == "file":
        (tmp_path / "zarbo").write_text("not a folder")
    else:
        (tmp_path / "zarbo").mkdir()
        (tmp_path / "zarbo" / "controller-key").write_text("short secret\n")
    launcher = Launcher(*ports(), state=tmp_path)
    assert launcher.wait(timeout=10) == 2
    err = launcher.lines("err")
    assert any(message in l for l in err), err
    assert not any("listening" in l for l in launcher.lines())
    assert not any("secret" in l for l in launcher.lines() + err)


def test_light_hosts_default_to_the_local_ranges_and_a_bad_one_is_refused(tmp_path):
    launcher = Launcher(*ports(), "--open-controller")
    try:
        launcher.wait_line("grpc listening at")
        assert ("light hosts allowed: 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, "
                "192.168.0.0/16, 239.255.0.0/16") in launcher.lines() + launcher.lines("err")
        launcher.signal(signal.SIGTERM)
        assert launcher.wait(timeout=10) == 0
    finally:
        launcher.kill()
    bad = Launcher(*ports(), "--open-controller", "--light-hosts", "10.0.0.0/99")
    assert bad.wait(timeout=10) == 2
    assert any('light host range "10.0.0.0/99"' in l for l in bad.lines("err")), bad.lines("err")
