"""The analysis benchmarks beside the analysis anchors, in interleaved rounds.

Usage: /usr/bin/python3 bench/analysis_side_by_side.py BENCH ANCHORS [rounds]

BENCH is the built zarbo_bench binary; ANCHORS the folder holding the numpy
model (reference.py) and the C floor sketches (bench/*.c) of the analyzers.
The sketches are compiled into a temporary folder. Each round runs every
measurement once, so load from other processes hits all of them alike; the
figures are medians over rounds: wall-clock (the sketches report only that)
and CPU time, which a loaded machine disturbs less.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def main():
    bench, anchors = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    sys.path.insert(0, anchors)
    import reference  # noqa: E402  (the numpy model)

    tmp = tempfile.mkdtemp(prefix="zarbo-analysis-anchors-")
    try:
        src = os.path.join(anchors, "bench")
        builds = {"spectral": ("spectral_floor.c", "-O3 -march=native -fno-math-errno -fopenmp-simd"),
                  "conv": ("conv.c", "-O3 -march=native -DVECTOR -ffp-contract=off")}
        for name, (c, flags) in builds.items():
            subprocess.run(["gcc", *flags.split(), "-o", os.path.join(tmp, name),
                            os.path.join(src, c), "-lfftw3f", "-lm"], check=True)
        kernel = reference.bandpass_filter(100 / 44100, 150 / 44100, 0.01)
        rng = np.random.default_rng(1)
        x = np.abs(rng.uniform(-1, 1, 441000))
        kp, xp = os.path.join(tmp, "k.f64"), os.path.join(tmp, "x.f64")
        kernel.tofile(kp)
        x.tofile(xp)

        model = reference.SpectralAnalyzer()
        blocks = [rng.uniform(-0.5, 0.5, (2048, 2)).astype(np.float32) for _ in range(16)]

        samples = {}
        for r in range(rounds):
            out = subprocess.run([bench, "--benchmark_filter=Analysis", "--benchmark_format=json"],
                                 check=True, capture_output=True, text=True).stdout
            for b in json.loads(out)["benchmarks"]:
                unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
                samples.setdefault(b["name"] + "_wall", []).append(b["real_time"] * unit)
                samples.setdefault(b["name"] + "_cpu", []).append(b["cpu_time"] * unit)
            kv = subprocess.run([os.path.join(tmp, "spectral"), "time", "21", "2000"],
                                check=True, capture_output=True, text=True).stdout
            for line in kv.splitlines():
                k, v = line.split()
                samples.setdefault("sketch_spectral_" + k, []).append(float(v) * 1e-6)
            kv = subprocess.run([os.path.join(tmp, "conv"), kp, xp, os.path.join(tmp, "o"), "3"],
                                check=True, capture_output=True, text=True).stdout
            for line in kv.splitlines():
                k, v = line.split()
                samples.setdefault("sketch_conv_" + k, []).append(float(v))
            wall, cpu = [], []
            for i in range(200):
                w0, c0 = time.perf_counter(), time.process_time()
                model.analyze_samples(blocks[i % 16].copy())
                wall.append(time.perf_counter() - w0)
                cpu.append(time.process_time() - c0)
            samples.setdefault("numpy_spectral_call_wall", []).append(statistics.median(wall))
            samples.setdefault("numpy_spectral_call_cpu", []).append(statistics.median(cpu))
            print(f"round {r + 1}/{rounds}", file=sys.stderr)
        for k, v in sorted(samples.items()):
            print(f"{k} {statistics.median(v):.9f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
