"""Installed programs run as a user would run them: from a folder of their
own, with only the install's folders on the paths."""
import os
import subprocess


def user_env(home, path=(), pythonpath=()):
    env = {"PATH": os.pathsep.join([*map(str, path), "/usr/bin", "/bin"]),
           "HOME": str(home), "LANG": "C.UTF-8"}
    if pythonpath:
        env["PYTHONPATH"] = os.pathsep.join(map(str, pythonpath))
    return env


def run(env, cwd, *cmd, timeout=120):
    return subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout)
