"""Debian's Open Lighting Architecture daemon as an independent E1.31
receiver: started on loopback with a config folder of its own, only its
E1.31 plugin enabled, an input port patched to a universe, and the universe
read with its recorder."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

PLUGINS = ["artnet", "dummy", "espnet", "ftdidmx", "gpio", "karate", "kinet",
           "milinst", "opendmx", "openpixelcontrol", "osc", "pathport", "renard",
           "sandnet", "shownet", "spi", "stageprofi", "uartdmx", "usbdmx",
           "usbserial", "dmx4linux", "e131", "nanoleaf", "usbpro"]


def available():
    return shutil.which("olad") is not None and shutil.which("ola_recorder") is not None


class Olad:
    def __init__(self, ip="127.0.0.1"):
        self.dir = tempfile.mkdtemp(prefix="zarbo-olad-")
        os.chmod(self.dir, 0o777)
        for name in PLUGINS:
            with open(os.path.join(self.dir, f"ola-{name}.conf"), "w") as f:
                if name == "e131":
                    f.write(f"enabled = true\nip = {ip}\ninput_ports = 2\n"
                            "output_ports = 0\nignore_preview = true\n")
                else:
                    f.write("enabled = false\n")
        os.chmod(os.path.join(self.dir, "ola-e131.conf"), 0o666)
        cmd = ["olad", "-c", self.dir, "--no-http", "--no-register-with-dns-sd", "-l", "2"]
        # olad refuses to run as root.
        if os.geteuid() == 0:
            cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
        self.log = open(os.path.join(self.dir, "olad.log"), "w")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT)
        self.device = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            out = subprocess.run(["ola_dev_info"], capture_output=True, text=True).stdout
            m = re.search(r"Device (\d+): E1\.31", out)
            if m:
                self.device = int(m.group(1))
                break
            time.sleep(0.3)
        if self.device is None:
            self.close()
            raise RuntimeError("olad did not start its E1.31 device")

    def patch_input(self, port, universe):
        subprocess.run(["ola_patch", "--device", str(self.device), "--port", str(port),
                        "--input", "--universe", str(universe)], check=True,
                       capture_output=True)

    def record(self, universe, seconds):
        """The frames of `universe` received over `seconds`, each a list of
        channel values."""
        path = os.path.join(self.dir, f"show-{universe}-{time.monotonic_ns()}")
        rec = subprocess.Popen(["ola_recorder", "--record", path, "--universes", str(universe)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        rec.send_signal(signal.SIGINT)  # it records until interrupted
        try:
            rec.wait(timeout=5)
        except subprocess.TimeoutExpired:
            rec.kill()
            rec.wait()
        frames = []
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[0] == str(universe):
                    frames.append([int(v) for v in parts[1].split(",")])
        return frames

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
