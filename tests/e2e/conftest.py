import os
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

from support.server import ServerProcess, free_port  # noqa: E402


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
