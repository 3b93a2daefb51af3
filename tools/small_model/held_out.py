"""Copies the engine test's held-out clips out of the test split: the first two utterances of each
voice variant (clips without speech left out; silence has a test of its own), with clips.tsv
(file, text, voice, variant, and the silence before and after the speech in seconds).
Usage: held_out.py DATA/test ../../tests/data/small_model [--per-variant N]
"""
import argparse
import collections
import os
import shutil


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("split_dir")
    ap.add_argument("out_dir")
    ap.add_argument("--per-variant", type=int, default=2)
    a = ap.parse_args()
    with open(os.path.join(a.split_dir, "manifest.tsv")) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    taken = collections.Counter()
    os.makedirs(a.out_dir, exist_ok=True)
    with open(os.path.join(a.out_dir, "clips.tsv"), "w", newline="\n") as out:
        out.write("# Held-out clips for the engine test, made by tools/small_model/held_out.py\n")
        out.write("# file\ttext\tvoice\tvariant\tlead_s\ttail_s\n")
        for r in rows:
            name, text, voice, variant, lead_s, tail_s = r[0], r[1], r[4], r[5], r[12], r[13]
            if not text or taken[variant] >= a.per_variant:
                continue
            taken[variant] += 1
            shutil.copyfile(os.path.join(a.split_dir, name), os.path.join(a.out_dir, name))
            out.write("\t".join([name, text, voice, variant, lead_s, tail_s]) + "\n")
    print("%d clips" % sum(taken.values()))


if __name__ == "__main__":
    main()
