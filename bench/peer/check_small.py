"""Checks the peer against the engine on the small test model: on every held-out clip the peer's greedy
tokens and text must equal the worker's.

The worker answers text only; its tokens come from its debug dump of the decoder run again over the
prompt and its own greedy tokens (the arg-max of each row is the token it chose after that row).
Exit status 0 when every clip agrees. With an F32 model file every clip should agree; with an 8-bit one
a clip may part where two tokens nearly tie, since the engine's 8-bit products also round their
activations to 8 bits and the peer's float products do not (--model picks the file).

    /usr/bin/python3 bench/peer/check_small.py build/src/tolva-stt-worker [--threads 2]
"""
import argparse
import json
import os
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "small_model"))
sys.path.insert(0, HERE)
import peer as peer_module  # noqa: E402
import worker  # noqa: E402

DATA = os.path.join(ROOT, "tests", "data", "small_model")


def clip_files():
    with open(os.path.join(DATA, "clips.tsv")) as f:
        rows = [line.split("\t") for line in f if line.strip() and not line.startswith("#")]
    return [os.path.join(DATA, r[0]) for r in rows]


def engine_run(worker_path, model_path, x, threads, dump):
    """The worker's text and greedy tokens for one clip."""
    for name in os.listdir(dump):
        os.remove(os.path.join(dump, name))
    saved = dict(os.environ)
    os.environ.update(TRANSCRIBE_DUMP_DIR=dump, TRANSCRIBE_COHERE_V2_DUMP_LEVEL="full")
    try:
        text = worker.transcribe(worker_path, model_path, [x], threads=threads)[0]
    finally:
        os.environ.clear()
        os.environ.update(saved)
    with open(os.path.join(dump, "dec.forced.logits_raw.json")) as f:
        shape = json.load(f)["shape"]
    logits = np.fromfile(os.path.join(dump, "dec.forced.logits_raw.f32"), dtype="<f4").reshape(shape)
    return text, logits


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("worker")
    ap.add_argument("--model", default=os.path.join(DATA, "small.gguf"))
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    p = peer_module.Peer(a.model)
    P = len(p.prompt)
    failures = 0
    files = clip_files()
    with tempfile.TemporaryDirectory(prefix="peer-check-") as dump, torch.inference_mode():
        for path in files:
            x = peer_module.read_clip(path)
            mine = p.transcribe(x)
            text, logits = engine_run(a.worker, a.model, x, a.threads, dump)
            # Rows are the prompt and the generated tokens, less the last one when the cap was
            # reached: the row before each generated token chose it, and the last row of a run that
            # ended chose end-of-text.
            chosen = [int(t) for t in logits[P - 1:].argmax(axis=1)]
            engine = chosen[:-1] if chosen and chosen[-1] == p.eos else chosen
            same = mine == engine and p.text(mine) == text
            failures += not same
            print("%s %s: %d tokens%s" % (os.path.basename(path), "same" if same else "DIFFERENT", len(mine),
                                          "" if same else "\n  peer  : %s %r\n  engine: %s %r"
                                          % (mine, p.text(mine), engine, text)))
    print("%d of %d clips give the engine's greedy tokens and text" % (len(files) - failures, len(files)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
