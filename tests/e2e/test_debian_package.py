"""The .deb made by cpack from the built tree: named for its version, its
Depends: read from what the binaries link, no lintian error (and any
warning explained in the README); installed into an empty root it has its
man pages, runs and serves from there, leaves the service disabled, and is
purged cleanly."""
import gzip
import http.client
import os
import re
import signal
import subprocess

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
pytestmark = pytest.mark.skipif(sanitized_tree(BUILD), reason="a sanitizer tree makes no package")


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", str(out)],
                       cwd=out, env=without_preload(), capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    (found,) = out.glob("*.deb")
    return found


def field(deb, name):
    return subprocess.run(["dpkg-deb", "--field", str(deb), name], check=True,
                          capture_output=True, text=True).stdout.strip()


def test_the_package_is_named_for_its_version_and_depends_on_what_it_links(deb):
    arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()
    assert deb.name == f"zarbo_{zarbo.__version__}_{arch}.deb"
    assert field(deb, "Version") == zarbo.__version__
    depends = [d.strip().split(" ")[0] for d in field(deb, "Depends").split(",")]
    for lib in ("libc6", "libstdc++6", "libasound2", "libnghttp2", "libfftw3-single3",
                "libsndfile1", "libprotobuf", "libfmt", "python3", "python3-grpcio",
                "python3-protobuf"):
        assert any(d.startswith(lib) for d in depends), (lib, depends)


def test_lintian_finds_no_error_and_the_readme_explains_each_warning(deb):
    r = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit", str(deb)],
                       env=without_preload(), capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not re.findall(r"^E: ", r.stdout, re.M), r.stdout
    warnings = set(re.findall(r"^W: zarbo: (\S+)", r.stdout, re.M))
    readme = open(os.path.join(SOURCE, "README.md")).read()
    assert [w for w in warnings if f"`{w}`" not in readme] == [], r.stdout


def dpkg(root, *args):
    # The empty root has no shell of its own: the maintainer scripts run
    # from the host, told the root by DPKG_ROOT. Its dependencies are the
    # host's. Any user may install there.
    return subprocess.run(["dpkg", f"--root={root}", "--force-script-chrootless",
                           "--force-depends", "--force-not-root", f"--log={root}/dpkg.log", *args],
                          env=without_preload(), capture_output=True, text=True, timeout=120)


def test_installed_into_an_empty_root_it_runs_from_there_and_purges_cleanly(deb, tmp_path):
    root = tmp_path / "root"
    for d in ("info", "updates", "triggers"):
        (root / "var" / "lib" / "dpkg" / d).mkdir(parents=True)
    (root / "var" / "lib" / "dpkg" / "status").touch()
    r = dpkg(root, "--install", deb)
    assert r.returncode == 0, r.stdout + r.stderr

    man = gzip.decompress((root / "usr/share/man/man1/zarbo-serve.1.gz").read_bytes()).decode()
    assert "/usr/share/zarbo/www" in man and "_CPack_Packages" not in man
    unit = (root / "usr" / "lib" / "systemd" / "system" / "zarbo.service").read_text()
    assert "ExecStart=/usr/bin/zarbo-serve " in unit
    assert not list(root.glob("etc/systemd/**/zarbo.service"))  # disabled until enabled

    home = tmp_path / "home"
    home.mkdir()
    site = root / "usr" / "lib" / "python3" / "dist-packages"
    r = run(user_env(home, pythonpath=[site]), home, "/usr/bin/python3", "-c",
            "import zarbo; print(zarbo.__file__)")
    assert r.returncode == 0 and r.stdout.startswith(str(site)), r.stdout + r.stderr
    env = user_env(home)
    serve = root / "usr" / "bin" / "zarbo-serve"
    r = run(env, home, serve, "--version")
    assert (r.returncode, r.stdout) == (0, f"zarbo-serve {zarbo.__version__}\n"), r.stderr

    port, frontend = free_port(), free_port()
    launcher = Launcher("--port", str(port), "--frontend-port", str(frontend),
                        program=serve, env=env, cwd=home)
    try:
        line = launcher.wait_line("frontend folder:")
        assert line.endswith(f": {root}/usr/share/zarbo/www")
        assert wait_port(frontend)
        c = http.client.HTTPConnection("127.0.0.1", frontend, timeout=10)
        c.request("GET", "/control/")
        assert c.getresponse().status == 200
        c.close()
        launcher.signal(signal.SIGTERM)
        assert launcher.wait(timeout=10) == 0
    finally:
        launcher.kill()

    r = dpkg(root, "--purge", "zarbo")
    assert r.returncode == 0, r.stdout + r.stderr
    assert [p for p in root.rglob("*") if p.is_file() and "var" not in p.parts
            and p.name != "dpkg.log"] == []
