"""An install into a prefix works from any folder with only that prefix on
the paths, and its service unit passes systemd's own check."""
import glob
import os
import shutil
import subprocess

import pytest

from support.sanitizer import without_preload

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("ZARBO_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    p = tmp_path_factory.mktemp("prefix")
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(p)],
                       capture_output=True, text=True, env=without_preload())
    assert r.returncode == 0, r.stdout + r.stderr
    return p


def run(prefix, cwd, *cmd):
    site = glob.glob(str(prefix / "lib" / "python3*" / "dist-packages"))
    env = {"PATH": f"{prefix}/bin:/usr/bin:/bin", "PYTHONPATH": ":".join(site),
           "HOME": str(cwd), "LANG": "C.UTF-8"}
    # A sanitizer tree's module needs its runtime preloaded and its options.
    env.update({k: v for k, v in os.environ.items()
                if k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")})
    return subprocess.run(list(cmd), cwd=cwd, env=env, capture_output=True, text=True, timeout=60)


def test_the_installed_programs_run_from_another_folder(prefix, tmp_path):
    r = run(prefix, tmp_path, "zarbo-serve", "--help")
    assert r.returncode == 0, r.stderr
    assert "--show" in r.stdout and "--controller-key" in r.stdout
    if (prefix / "share" / "zarbo" / "www").is_dir():  # the web app was built
        assert str(prefix / "share" / "zarbo" / "www") in "".join(r.stdout.split())
    r = run(prefix, tmp_path, "/usr/bin/python3", "-c",
            "import zarbo; print(zarbo.__file__)")
    assert r.returncode == 0 and r.stdout.startswith(str(prefix)), r.stdout + r.stderr
    assert os.access(prefix / "bin" / "zarbo-analyze", os.X_OK)


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="no systemd here")
def test_the_installed_unit_passes_systemd_analyze(prefix):
    unit = prefix / "lib" / "systemd" / "system" / "zarbo.service"
    assert f"ExecStart={prefix}/bin/zarbo-serve " in unit.read_text()
    r = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True,
                       env=without_preload())
    assert r.returncode == 0 and "zarbo.service" not in r.stderr, r.stderr
