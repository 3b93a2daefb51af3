"""Runs a split's clips through the real worker (line protocol, mode "clean", language "auto") and
reports the word error rate per voice variant and overall, and the worker's real-time factor: time
from sending a clip to its answer over the clip's length, the model load and one warm-up clip left out.
On a busy machine wall time measures the load; the worker's processor seconds per second of audio
are reported beside it.
Usage: evaluate.py WORKER MODEL.gguf DATA/test [--threads T] [--clips N]
"""
import argparse
import collections
import os
import time

import worker
from train import word_errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("worker")
    ap.add_argument("model")
    ap.add_argument("split_dir")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--clips", type=int, default=0, help="the first N clips (0: all)")
    ap.add_argument("--show", action="store_true", help="print every clip's reference and answer")
    a = ap.parse_args()
    with open(os.path.join(a.split_dir, "manifest.tsv")) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    if a.clips:
        rows = rows[: a.clips]
    session = worker.Session(a.worker, os.path.abspath(a.model), threads=a.threads)
    try:
        session.transcribe(worker.read_wav(os.path.join(a.split_dir, rows[0][0])))
        per_variant = collections.defaultdict(lambda: [0, 0, 0])
        busy = audio = 0.0
        cpu0 = session.processor_seconds()
        for row in rows:
            name, text, variant = row[0], row[1], row[5] or "(none)"
            x = worker.read_wav(os.path.join(a.split_dir, name))
            t0 = time.perf_counter()
            answer = session.transcribe(x)
            busy += time.perf_counter() - t0
            audio += x.size / 16000.0
            e, n = word_errors(text, answer.lower())
            v = per_variant[variant]
            v[0], v[1], v[2] = v[0] + e, v[1] + n, v[2] + 1
            if a.show:
                print("%s\t%s\t%s\t%s" % (name, variant, text, answer))
        cpu = session.processor_seconds() - cpu0
    finally:
        session.close()
    print("variant\tclips\twords\tWER")
    for variant in sorted(per_variant):
        e, n, c = per_variant[variant]
        print("%s\t%d\t%d\t%.2f %%" % (variant, c, n, 100.0 * e / max(1, n)))
    e = sum(v[0] for v in per_variant.values())
    n = sum(v[1] for v in per_variant.values())
    print("all\t%d\t%d\t%.2f %%" % (len(rows), n, 100.0 * e / max(1, n)))
    print("real-time factor on %d threads: %.4f (%.1f s for %.1f s of audio); %.4f processor seconds per second"
          % (a.threads, busy / audio, busy, audio, cpu / audio))


if __name__ == "__main__":
    main()
