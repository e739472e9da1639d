"""The wheel, and a virtual environment a user installs it into with pip:
what the wheel holds, that the installed module, launcher and analyzer run
from another folder with no checkout on the paths, and that the type stubs
agree with the binding, pass a script that uses every setting and reject
wrong types."""
import ast
import http.client
import os
import re
import signal
import subprocess
import sys
import sysconfig
import zipfile

import grpc
import pytest

import zarbo
from support.installed import run, user_env
from support.launcher import Launcher
from support.sanitizer import without_preload
from support.server import free_port, wait_port
from support.threads import sanitized_tree

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("ZARBO_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("ZARBO_BUILD_DIR") or os.path.join(SOURCE, "build")

# What users install is built without sanitizers; a sanitizer tree's module
# does not load without its runtime preloaded.
pytestmark = pytest.mark.skipif(sanitized_tree(BUILD), reason="a sanitizer tree makes no wheel")
STUB = os.path.join(SOURCE, "src", "python", "zarbo-stubs", "__init__.pyi")
BINDING = os.path.join(SOURCE, "src", "python", "server_binding.cpp")

# Each Server keyword with a value of its type and one of a wrong type, as
# Python source. The binding must take the first and raise TypeError for the
# second, and mypy must pass the first and reject the second.
SETTINGS = {
    "port": ("9000", '"9000"'),
    "frontend_port": ("8888", "8888.0"),
    "frontend_dir": ('"www"', 'b"www"'),
    "max_sessions": ("10", "1.5"),
    "max_viewers": ("None", '"3"'),
    "viewer_timeout": ("30", "None"),
    "host": ('"127.0.0.1"', "127"),
    "controller_key": ('"key"', 'b"key"'),
    "serial_ports": ('["/dev/ttyUSB*"]', '"/dev/ttyUSB0"'),
    "light_hosts": ('["192.168.1.0/24"]', '"10.0.0.1"'),
    "realtime_audio": ("True", "1"),
    "cluster": ('"nats://127.0.0.1:4222"', '["nats://127.0.0.1:4222"]'),
    "node": ('"box-1"', "1"),
    "cluster_ca": ('"/etc/ssl/certs/ca-certificates.crt"', "True"),
    "playout_delay_ms": ("100", "0.1"),
}
# Calls of the methods the stubs must also reject.
WRONG_CALLS = ["server.start(1)", "server.stop(1.0)", 'server.wait(timeout="1")',
               "zarbo.Server(prot=9000)"]


def build_env():
    """For the build: this tree, and nothing of the test run's paths."""
    env = without_preload()
    env.pop("PYTHONPATH", None)
    env["ZARBO_BUILD_DIR"] = BUILD
    return env


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    r = subprocess.run([sys.executable, "-m", "build", "--wheel", "--no-isolation",
                        "--outdir", str(out), SOURCE],
                       cwd=out, env=build_env(), capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    (found,) = out.glob("*.whl")
    return found


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A fresh environment that sees Debian's packages, with the checkout
    installed into it by pip."""
    v = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(v)],
                   check=True, env=without_preload())
    r = subprocess.run([str(v / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation",
                        "--no-index", SOURCE],
                       cwd=v, env=build_env(), capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    return v


def test_the_wheel_is_named_for_the_platform_and_holds_everything(wheel):
    version = zarbo.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)
    tag = f"cp3{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert wheel.name == f"zarbo-{version}-{tag}-{tag}-{platform}.whl"
    assert wheel.stat().st_size < 10 * 2**20
    with zipfile.ZipFile(wheel) as z:
        entries = {i.filename: i for i in z.infolist()}
        dist = f"zarbo-{version}.dist-info"
        wanted = ["zarbo" + sysconfig.get_config_var("EXT_SUFFIX"),
                  "zarbo-stubs/__init__.pyi", "zarbo-stubs/py.typed",
                  "zarbo_launcher/serve.py", "zarbo_launcher/show_runner.py",
                  "zarbo_launcher/www/index.html", "zarbo_launcher/www/control/index.html",
                  "zarbo_proto/remote_pb2.py",
                  *[f"zarbo_proto/{p}" for p in os.listdir(os.path.join(SOURCE, "proto"))]]
        assert [w for w in wanted if w not in entries] == []
        analyze = entries[f"zarbo-{version}.data/scripts/zarbo-analyze"]
        assert analyze.external_attr >> 16 & 0o111
        assert "zarbo-serve = zarbo_launcher.serve:main" in z.read(f"{dist}/entry_points.txt").decode()
        assert f"\nVersion: {version}\n" in z.read(f"{dist}/METADATA").decode()
        assert "Root-Is-Purelib: false" in z.read(f"{dist}/WHEEL").decode()


def test_the_installed_module_serves_from_another_folder(venv, tmp_path):
    port, frontend = free_port(), free_port()
    script = ("import sys, zarbo\n"
              "print(zarbo.__file__, flush=True)\n"
              "s = zarbo.Server(port=int(sys.argv[1]), frontend_port=int(sys.argv[2]))\n"
              "s.start()\n"
              "sys.stdin.read()\n"
              "s.stop(grace=0)\n"
              "sys.exit(0 if s.wait(5) else 1)\n")
    proc = subprocess.Popen([str(venv / "bin" / "python"), "-c", script, str(port), str(frontend)],
                            cwd=tmp_path, env=user_env(tmp_path), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        if not line:  # it ended: say why
            proc.wait(10)
            pytest.fail(proc.stderr.read())
        assert line.startswith(str(venv)), line
        assert wait_port(port)
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            check = channel.unary_unary("/grpc.health.v1.Health/Check")
            assert check(b"", timeout=10) == b"\x08\x01"  # SERVING
        out, err = proc.communicate("", timeout=30)
        assert proc.returncode == 0, err
    finally:
        proc.kill()
        proc.wait()


def test_the_installed_launcher_and_analyzer_run_from_another_folder(venv, tmp_path):
    env = user_env(tmp_path, path=[venv / "bin"])
    r = run(env, tmp_path, "zarbo-serve", "--version")
    assert (r.returncode, r.stdout) == (0, f"zarbo-serve {zarbo.__version__}\n"), r.stderr
    r = run(env, tmp_path, "zarbo-analyze", "--help")
    assert r.returncode == 0 and r.stdout.startswith("usage: zarbo-analyze"), r.stderr

    port, frontend = free_port(), free_port()
    launcher = Launcher("--port", str(port), "--frontend-port", str(frontend),
                        program=venv / "bin" / "zarbo-serve", env=env, cwd=tmp_path)
    try:
        pages = launcher.wait_line("frontend folder:").split(": ", 1)[1]
        assert pages.startswith(str(venv)) and pages.endswith("zarbo_launcher/www")
        assert wait_port(frontend)
        for path, file in (("/", "index.html"), ("/control/", "control/index.html")):
            c = http.client.HTTPConnection("127.0.0.1", frontend, timeout=10)
            c.request("GET", path)
            r = c.getresponse()
            assert r.status == 200
            with open(os.path.join(pages, file), "rb") as f:
                assert r.read() == f.read()
            c.close()
        launcher.signal(signal.SIGTERM)
        assert launcher.wait(timeout=10) == 0
    finally:
        launcher.kill()


def stub_keywords():
    tree = ast.parse(open(STUB).read())
    (server,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Server"]
    (init,) = [n for n in server.body if isinstance(n, ast.FunctionDef) and n.name == "__init__"]
    assert not init.args.args[1:] and init.args.vararg is None  # keyword-only
    return [a.arg for a in init.args.kwonlyargs]


def test_the_stubs_name_every_keyword_of_the_binding_with_a_type_it_takes():
    binding = re.findall(r'name == "(\w+)"', open(BINDING).read())
    assert sorted(stub_keywords()) == sorted(binding) == sorted(SETTINGS)
    for name, (right, wrong) in SETTINGS.items():
        zarbo.Server(**{name: eval(right)})
        with pytest.raises(TypeError):
            zarbo.Server(**{name: eval(wrong)})


def test_mypy_strict_passes_every_setting_and_rejects_each_wrong_type(venv, tmp_path):
    settings = ", ".join(f"{k}={right}" for k, (right, _) in SETTINGS.items())
    (tmp_path / "good.py").write_text(
        "import zarbo\n\n"
        f"server = zarbo.Server({settings})\n"
        "server.start()\n"
        "server.stop(grace=1.0)\n"
        "ended: bool = server.wait(timeout=2.5) or server.wait()\n"
        "version: str = zarbo.__version__ + zarbo.sum_as_string(1, 2)\n"
        "others = (zarbo.Analyzer(), zarbo.Parameterizer(), zarbo.Server())\n")
    wrong = [f"zarbo.Server({k}={w})" for k, (_, w) in SETTINGS.items()] + WRONG_CALLS
    (tmp_path / "bad.py").write_text(
        "import zarbo\n\nserver = zarbo.Server()\n" + "".join(w + "\n" for w in wrong))

    def mypy(script):
        return run(user_env(tmp_path), tmp_path, venv / "bin" / "python", "-m",
                   "mypy", "--strict", "--cache-dir", tmp_path / "cache", script)

    r = mypy("good.py")
    assert r.returncode == 0, r.stdout + r.stderr
    r = mypy("bad.py")
    assert r.returncode == 1
    flagged = {int(n) for n in re.findall(r"^bad\.py:(\d+): error:", r.stdout, re.M)}
    missed = [w for line, w in enumerate(wrong, start=4) if line not in flagged]
    assert missed == [], r.stdout
