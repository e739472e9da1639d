"""A line repeated at the block rate is written once and then counted, the
way syslog does it; nothing it says is lost."""
import re
import time

from support.clients import CONTROLLER, VIEWER, Client, metadata
from support.pulse import pulse  # noqa: F401
from support.server import ServerProcess, free_port

REPEATED = re.compile(r"^last message repeated (\d+) times$")


def test_an_input_nobody_reads_logs_once_a_second(pulse):
    server = ServerProcess(env=pulse.env, port=free_port(), frontend_port=free_port())
    try:
        server.start()
        client = Client(server.port)
        viewer = client.stream(VIEWER + "Connect", md=metadata("quiet"))
        next(viewer)
        client.call(CONTROLLER + "AddAudioInputStream", md=metadata("quiet", "c"))
        server.wait_line("failed to send input samples of", stream="err")
        time.sleep(5)
        lines = server.lines("err")
        failed = [l for l in lines if l.startswith("failed to send input samples of")]
        counts = [int(m.group(1)) for l in lines if (m := REPEATED.match(l))]
        assert len(failed) == 1, failed[:5]
        # One count a second, each for many blocks.
        assert 4 <= len(counts) <= 7, lines
        assert min(counts[:-1]) > 5, counts
        viewer.cancel()
        client.close()
    finally:
        server.kill()
