"""The wheel's build: the CMake tree builds what the wheel holds (a tree
that is already built is reused as it is, so only what changed compiles),
`cmake --install` lays it out under a staging prefix exactly as for any
install, and the wheel takes it from there:

  lib/python3.X/dist-packages/*   the module, its stubs, the launcher and
                                  the messages generated from proto/
  share/zarbo/www                 zarbo_launcher/www, the pages the
                                  installed launcher serves
  share/zarbo/proto               zarbo_proto/*.proto, beside the messages
  bin/zarbo-analyze               a script of the wheel

The tree is $ZARBO_BUILD_DIR or ./build (configured on first use, as
scripts/build.sh does); the pages are built when www/build has none.
"""
import os
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Distribution, setup
from setuptools.command.build_ext import build_ext
from distutils.command.build_scripts import build_scripts  # setuptools' own, once it is imported

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(os.environ.get("ZARBO_BUILD_DIR") or os.path.join(ROOT, "build"))
STAGE = os.path.join(BUILD, "wheel", "stage")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(zarbo VERSION (\S+)", f.read(), re.M).group(1)


def run(*cmd):
    print("+", " ".join(cmd), flush=True)
    subprocess.run(cmd, cwd=ROOT, check=True)


def stage_install():
    if not os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")):
        run("cmake", "-G", "Ninja", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=RelWithDebInfo")
    run("cmake", "--build", BUILD, "--target", "zarbo", "zarbo-analyze", "zarbo_proto_py")
    if not os.path.isfile(os.path.join(ROOT, "www", "build", "index.html")):
        run(os.path.join(ROOT, "scripts", "build-web.sh"))
    shutil.rmtree(STAGE, ignore_errors=True)
    run("cmake", "--install", BUILD, "--prefix", STAGE, "--strip")


class BuildFromCMake(build_ext):
    def run(self):
        shutil.rmtree(self.build_lib, ignore_errors=True)  # nothing of an earlier build
        stage_install()
        minor = sysconfig.get_config_var("py_version_nodot")[1:]
        site = os.path.join(STAGE, "lib", f"python3.{minor}", "dist-packages")
        if not os.path.isdir(site):
            sys.exit(f"{BUILD} was configured for another Python than {sys.executable}")
        shutil.copytree(site, self.build_lib, dirs_exist_ok=True)
        share = os.path.join(STAGE, "share", "zarbo")
        shutil.copytree(os.path.join(share, "www"),
                        os.path.join(self.build_lib, "zarbo_launcher", "www"), dirs_exist_ok=True)
        shutil.copytree(os.path.join(share, "proto"),
                        os.path.join(self.build_lib, "zarbo_proto"), dirs_exist_ok=True)


class ScriptsFromCMake(build_scripts):
    def run(self):
        self.mkpath(self.build_dir)
        for script in self.scripts:
            self.copy_file(os.path.join(STAGE, "bin", os.path.basename(script)), self.build_dir)


class PlatformDistribution(Distribution):
    """The wheel holds a compiled module: it is tagged for this Python and
    platform."""
    def has_ext_modules(self):
        return True


os.makedirs(os.path.join(BUILD, "wheel"), exist_ok=True)
setup(
    version=project_version(),
    distclass=PlatformDistribution,
    packages=[],
    py_modules=[],
    scripts=["zarbo-analyze"],
    cmdclass={"build_ext": BuildFromCMake, "build_scripts": ScriptsFromCMake},
    options={"build": {"build_base": os.path.join(BUILD, "wheel")},
             "egg_info": {"egg_base": os.path.join(BUILD, "wheel")}},
)
