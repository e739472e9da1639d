"""In a sanitizer test tree the interpreter runs with the sanitizer runtime
preloaded, because our module is instrumented and Python is not. Programs
of the system that the tests start (the sound server and its tools, the
browser, node) are not ours: they run without it, so that what the runtime
reports is about our code only."""
import os


def without_preload(env=None):
    """A copy of `env` (default: this process's environment) for a program
    that is not ours."""
    clean = dict(os.environ if env is None else env)
    clean.pop("LD_PRELOAD", None)
    return clean
