"""A browser-grade gRPC-Web client from npm, run under Node."""
import json
import os
import shutil
import subprocess

import pytest

from support.sanitizer import without_preload
from transport_support import BUILD, EndpointProcess

NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "transport_support", "node")


@pytest.fixture(scope="module")
def client_dir():
    if not shutil.which("node") or not shutil.which("npm"):
        pytest.fail("node and npm are needed (scripts/install-deps.sh installs them)")
    work = os.path.join(BUILD, "grpc-web-client")
    os.makedirs(work, exist_ok=True)
    for f in ("package.json", "package-lock.json", "client.mjs"):
        shutil.copy(os.path.join(NODE_DIR, f), work)
    if not os.path.isdir(os.path.join(work, "node_modules", "@connectrpc")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=work, check=True,
                       timeout=600, stdout=subprocess.DEVNULL, env=without_preload())
    return work


def test_connect_web_client_over_http1(client_dir):
    server = EndpointProcess()
    try:
        r = subprocess.run(["node", "client.mjs", str(server.port)], cwd=client_dir,
                           capture_output=True, text=True, timeout=60,
                           env=without_preload())
        assert r.returncode == 0, r.stderr
        checks = {c.pop("check"): c for c in map(json.loads, r.stdout.splitlines())}
    finally:
        server.kill()
    assert checks["unary"] == {"tokens": ["session0", "session1", "session2"]}
    assert checks["stream"] == {"seqs": [0, 1, 2]}
    assert checks["status"] == {"code": 5, "message": "café"}
    assert checks["stream-status"] == {"code": 14, "message": "bye"}
    assert checks["unknown"]["code"] == 12
