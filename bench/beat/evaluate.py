#!/usr/bin/python3
"""Scores zarbo's beat tracker against the labelled set of make_dataset.py,
with the anchors on the same files in the same run: aubio's streaming
tracker (python3-aubio's `tempo` object fed hop by hop), the `aubio tempo`
and `aubio beat` commands, and zarbo's tempo analyzer (`zarbo-analyze
--analyzer tempo`).

    bench/beat/evaluate.py DATA_DIR --analyze build/bin/zarbo-analyze [--jobs 2]

Metrics (music clips unless said otherwise):
  Acc1   share of hops from 5 s on whose tempo is within 4% of the true one
         (a hop without a tempo counts as wrong), averaged over clips;
         clip-level for `aubio tempo`, which gives one tempo per file
  Acc2   the same, also accepting x2, x1/2, x3, x1/3
  F      beat F-measure, +-70 ms, beats from 5 s on
  t1     median time to the first hop with a correct (Acc1) tempo
  AUC    ROC AUC of the per-hop confidence, music hops from 5 s on against
         every hop of the negatives (speech, noise, silence, tones)
  neg    share of the negatives' hops with a confident tempo: confidence
         >= 0.5 for zarbo, any tempo for trackers without a confidence
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import wave
from concurrent.futures import ProcessPoolExecutor

import numpy as np

SYSTEMS = ("zarbo beat", "aubio stream", "aubio commands", "zarbo tempo")
WARMUP = 5.0
TOLERANCE = 0.04
WINDOW = 0.07
CONFIDENT = 0.5
HOP = 705  # zarbo-analyze's hop: 16 ms at 44.1 kHz


def read_wav(path):
    with wave.open(path) as w:
        rate, ch, n = w.getframerate(), w.getnchannels(), w.getnframes()
        data = np.frombuffer(w.readframes(n), dtype="<i2").astype(np.float32) / 32768.0
    return data.reshape(-1, ch).mean(axis=1).astype(np.float32), rate


def true_bpm(label, t):
    bpm = label["tempo_map"][0][1]
    for start, b in label["tempo_map"]:
        if t >= start:
            bpm = b
    return bpm


def correct(est, ref, factors=(1.0,)):
    return est > 0 and any(abs(est - ref * f) <= TOLERANCE * ref * f for f in factors)


ACC2 = (1.0, 2.0, 0.5, 3.0, 1.0 / 3.0)


def f_measure(est, ref):
    est = [t for t in est if t >= WARMUP]
    ref = [t for t in ref if t >= WARMUP]
    if not est or not ref:
        return 0.0 if (est or ref) else 1.0
    used, hits = set(), 0
    for r in ref:
        best = None
        for i, e in enumerate(est):
            if i not in used and abs(e - r) <= WINDOW and (best is None or abs(e - r) < abs(est[best] - r)):
                best = i
        if best is not None:
            used.add(best)
            hits += 1
    p, r = hits / len(est), hits / len(ref)
    return 0.0 if hits == 0 else 2 * p * r / (p + r)


def offsets(est, ref):
    out = []
    for r in ref:
        if r < WARMUP:
            continue
        near = [e - r for e in est if abs(e - r) <= WINDOW]
        if near:
            out.append(min(near, key=abs))
    return out


def run_zarbo_beat(analyze, path):
    out = subprocess.run([analyze, "--analyzer", "beat", "--hop", str(HOP), path],
                         check=True, capture_output=True, text=True).stdout
    hops = []
    for line in out.splitlines():
        r = json.loads(line)
        t = (r["sequence"] + 1) * HOP / 44100.0
        hops.append((t, r["bpm"], r["confidence"], r["beat"]))
    return {"hops": [(t, b, c) for t, b, c, _ in hops],
            "beats": [t for t, _, _, beat in hops if beat],
            "digest": hashlib.sha256(out.encode()).hexdigest()}


def run_zarbo_tempo(analyze, path, hop):
    out = subprocess.run([analyze, "--analyzer", "tempo", "--hop", str(hop), path],
                         check=True, capture_output=True, text=True).stdout
    hops = []
    for line in out.splitlines():
        r = json.loads(line)
        t = (r["sequence"] + 1) * hop / 44100.0
        hops.append((t, r.get("bpm", 0.0) or 0.0, None))
    return {"hops": hops, "beats": None}


def run_aubio_stream(path):
    import aubio
    x, rate = read_wav(path)
    hop = 512
    tracker = aubio.tempo("default", 1024, hop, rate)
    hops, beats = [], []
    for start in range(0, len(x) - hop + 1, hop):
        is_beat = tracker(x[start:start + hop])[0]
        t = (start + hop) / rate
        if is_beat:
            beats.append(float(tracker.get_last_s()))
        hops.append((t, float(tracker.get_bpm()), float(tracker.get_confidence())))
    return {"hops": hops, "beats": beats}


def run_aubio_commands(path):
    tempo = subprocess.run(["aubio", "tempo", "-i", path], check=True, capture_output=True,
                           text=True).stdout.split()
    beats = subprocess.run(["aubio", "beat", "-i", path], check=True, capture_output=True,
                           text=True).stdout.split()
    try:
        bpm = float(tempo[0])
    except (IndexError, ValueError):  # "unknown bpm"
        bpm = 0.0
    return {"clip_bpm": bpm, "beats": [float(b) for b in beats]}


def analyse_clip(job):
    name, path, analyze, tempo_hop = job
    if tempo_hop == 0:  # zarbo's tracker alone
        r = run_zarbo_beat(analyze, path)
        return name, {s: r for s in SYSTEMS}
    return name, {
        "zarbo beat": run_zarbo_beat(analyze, path),
        "aubio stream": run_aubio_stream(path),
        "aubio commands": run_aubio_commands(path),
        "zarbo tempo": run_zarbo_tempo(analyze, path, tempo_hop),
    }


def auc(pos, neg):
    """Probability that a random music hop is more confident than a random
    negative hop (ties count half)."""
    if not pos or not neg:
        return float("nan")
    values = np.concatenate([np.asarray(pos, float), np.asarray(neg, float)])
    order = values.argsort(kind="mergesort")
    ranks = np.empty(len(values))
    sorted_v = values[order]
    i = 0
    while i < len(values):
        j = i
        while j + 1 < len(values) and sorted_v[j + 1] == sorted_v[i]:
            j += 1
        ranks[order[i:j + 1]] = (i + j) / 2.0 + 1.0
        i = j + 1
    r_pos = ranks[:len(pos)].sum()
    return (r_pos - len(pos) * (len(pos) + 1) / 2.0) / (len(pos) * len(neg))


def score(system, results, labels):
    music = [n for n, l in labels.items() if l["kind"] == "music"]
    negatives = [n for n, l in labels.items() if l["kind"] == "negative"]
    row = {"clips": len(music)}
    acc1, acc2, fs, firsts, offs = [], [], [], [], []
    pos_conf, neg_conf, neg_confident = [], [], []
    per_style = {}
    for n in music:
        r, l = results[n][system], labels[n]
        if "clip_bpm" in r:
            ref = l["tempo_map"][-1][1]
            a1 = float(correct(r["clip_bpm"], ref))
            a2 = float(correct(r["clip_bpm"], ref, ACC2))
        else:
            scored = [(t, b) for t, b, _ in r["hops"] if t >= WARMUP]
            a1 = sum(correct(b, true_bpm(l, t)) for t, b in scored) / max(1, len(scored))
            a2 = sum(correct(b, true_bpm(l, t), ACC2) for t, b in scored) / max(1, len(scored))
            first = next((t for t, b, _ in r["hops"] if correct(b, true_bpm(l, t))), float("inf"))
            firsts.append(first)
            pos_conf += [c for t, _, c in r["hops"] if t >= WARMUP and c is not None]
        acc1.append(a1)
        acc2.append(a2)
        st = per_style.setdefault(l["style"], {"acc1": [], "acc2": [], "f": []})
        st["acc1"].append(a1)
        st["acc2"].append(a2)
        if r["beats"] is not None:
            f = f_measure(r["beats"], l["beats"])
            fs.append(f)
            st["f"].append(f)
            offs += offsets(r["beats"], l["beats"])
    for n in negatives:
        r = results[n][system]
        if "hops" not in r:
            continue
        for _, b, c in r["hops"]:
            if c is not None:
                neg_conf.append(c)
                neg_confident.append(c >= CONFIDENT and b > 0)
            else:
                neg_confident.append(b > 0)
    row["Acc1"] = 100 * statistics.mean(acc1)
    row["Acc2"] = 100 * statistics.mean(acc2)
    row["F"] = statistics.mean(fs) if fs else None
    row["t1"] = statistics.median(firsts) if firsts else None
    row["AUC"] = auc(pos_conf, neg_conf) if neg_conf and system != "aubio stream" else None
    if system == "aubio stream":
        row["AUC"] = auc(pos_conf, neg_conf)
        neg_confident = [b > 0 for n in negatives for _, b, _ in results[n][system]["hops"]]
    row["neg"] = 100 * statistics.mean(neg_confident) if neg_confident else None
    row["offset_ms"] = 1000 * statistics.median(offs) if offs else None
    row["styles"] = {s: {k: (statistics.mean(v) if v else None) for k, v in d.items()}
                     for s, d in per_style.items()}
    return row


def fmt(v, form):
    return "n/a" if v is None else format(v, form)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("data")
    ap.add_argument("--analyze", required=True)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--tempo-hop", type=int, default=4410,
                    help="hop of the tempo analyzer anchor (its 10 s window is costly per call); "
                         "0 runs zarbo's tracker alone, for tuning")
    ap.add_argument("--only", default="", help="comma-separated clip name prefixes")
    ap.add_argument("--json", help="write every clip's scores here")
    args = ap.parse_args()
    with open(os.path.join(args.data, "labels.json")) as f:
        labels = json.load(f)["clips"]
    if args.only:
        keep = args.only.split(",")
        labels = {n: l for n, l in labels.items() if any(n.startswith(k) for k in keep)}
    jobs = [(n, os.path.join(args.data, n + ".wav"), args.analyze, args.tempo_hop) for n in sorted(labels)]
    results = {}
    with ProcessPoolExecutor(args.jobs) as pool:
        for name, r in pool.map(analyse_clip, jobs):
            results[name] = r
    # Bit-for-bit: a second run of zarbo's tracker must print the same.
    again = {n: run_zarbo_beat(args.analyze, p)["digest"] for n, p, _, _ in jobs}
    same = all(again[n] == results[n]["zarbo beat"]["digest"] for n in again)

    rows = {s: score(s, results, labels) for s in SYSTEMS}
    print("| tracker | Acc1 % | Acc2 % | beat F | median t1 (s) | conf. AUC | confident neg. hops % | beat offset (ms) |")
    print("|---|---|---|---|---|---|---|---|")
    for s, r in rows.items():
        print(f"| {s} | {fmt(r['Acc1'], '.1f')} | {fmt(r['Acc2'], '.1f')} | {fmt(r['F'], '.3f')} | "
              f"{fmt(r['t1'], '.2f')} | {fmt(r['AUC'], '.3f')} | {fmt(r['neg'], '.1f')} | {fmt(r['offset_ms'], '+.0f')} |")
    print()
    styles = sorted(rows["zarbo beat"]["styles"])
    print("| style | " + " | ".join(f"{s} Acc1 / Acc2 / F" for s in ("zarbo beat", "aubio stream")) + " |")
    print("|---|---|---|")
    for st in styles:
        cells = []
        for s in ("zarbo beat", "aubio stream"):
            d = rows[s]["styles"][st]
            cells.append(f"{100 * d['acc1']:.0f} / {100 * d['acc2']:.0f} / {fmt(d['f'], '.2f')}")
        print(f"| {st} | " + " | ".join(cells) + " |")
    print()
    print(f"music clips: {rows['zarbo beat']['clips']}; negatives: "
          f"{sum(1 for l in labels.values() if l['kind'] == 'negative')}; "
          f"zarbo beat output identical on a second run: {'yes' if same else 'NO'}")
    if args.json:
        per_clip = {}
        for n, l in labels.items():
            r = results[n]["zarbo beat"]
            entry = {"kind": l["kind"], "style": l["style"]}
            if l["kind"] == "music":
                scored = [(t, b) for t, b, _ in r["hops"] if t >= WARMUP]
                entry["acc1"] = sum(correct(b, true_bpm(l, t)) for t, b in scored) / max(1, len(scored))
                entry["acc2"] = sum(correct(b, true_bpm(l, t), ACC2) for t, b in scored) / max(1, len(scored))
                entry["f"] = f_measure(r["beats"], l["beats"])
                entry["aubio_f"] = f_measure(results[n]["aubio stream"]["beats"], l["beats"])
                entry["final_bpm"] = r["hops"][-1][1]
                entry["true_bpm"] = l["tempo_map"][-1][1]
            entry["mean_conf"] = statistics.mean(c for _, _, c in r["hops"])
            per_clip[n] = entry
        with open(args.json, "w") as f:
            json.dump(per_clip, f, indent=1, sort_keys=True)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
