import os
import signal
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

_build = os.environ.get("ZARBO_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
_python_dir = os.path.join(_build, "python")
for p in (_python_dir, os.path.join(_python_dir, "zarbo_proto")):
    if p not in sys.path:
        sys.path.insert(0, p)
os.environ["PYTHONPATH"] = os.pathsep.join(
    [_python_dir] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

from support.hang_report import report_hang  # noqa: E402
from support.server import ServerProcess, free_port  # noqa: E402

# The longest a test may take, setup and teardown included; the slowest
# take under half a minute in the sanitizer tree.
TEST_SECONDS = float(os.environ.get("ZARBO_E2E_TEST_SECONDS", "300"))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    """A test that hangs fails alone, after its stacks are printed, and the
    suite goes on."""
    def expired(signum, frame):
        report_hang(item.nodeid)
        raise TimeoutError(f"{item.nodeid} ran for more than {TEST_SECONDS:g} s")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, TEST_SECONDS)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def make_server():
    """Factory for servers on free ports; every one is ended afterwards."""
    made = []

    def make(start=True, env=None, cwd=None, **kwargs):
        kwargs.setdefault("port", free_port())
        kwargs.setdefault("frontend_port", free_port())
        s = ServerProcess(env=env, cwd=cwd, **kwargs)
        made.append(s)
        if start:
            s.start()
        return s

    yield make
    for s in made:
        s.kill()


@pytest.fixture
def server(make_server):
    return make_server()
