"""Before training: a model exported to the model file must give, through the real worker, the same
greedy transcript as PyTorch on the same audio, and the worker's front-end, encoder and CTC outputs
must match PyTorch's. This checks the training model against the engine (front end, encoder,
decoder, prompt, stopping rules and converter).

Weights are random, then fitted for a few steps to the clips themselves: an untouched random decoder
repeats one token whatever the audio and never ends, which the engine rightly reports as a failure.
Usage: agree.py WORKER [--seed S] [--clips N] [--fit-steps N] [--keep DIR]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

import numpy as np
import torch

import export
import gguf_writer as g
import make_data
import worker
from model import Config, SmallModel
from vocab import Vocab, train as train_vocab


def corpus(split, count):
    vocabulary = make_data.words()
    return [make_data.plan(split, i, vocabulary)["text"] for i in range(count)]


def randomised(cfg, seed):
    torch.manual_seed(seed)
    model = SmallModel(cfg).eval()
    gen = torch.Generator().manual_seed(seed + 1)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("norm.weight") or "norm_" in name or name.endswith("bn_weight"):
                p.copy_(0.5 + torch.rand(p.shape, generator=gen))
            elif name.endswith("bn_bias") or name.endswith(".bias"):
                p.copy_(0.1 * torch.randn(p.shape, generator=gen))
        for name, b in model.named_buffers():
            if name.endswith("bn_mean"):
                b.copy_(0.1 * torch.randn(b.shape, generator=gen))
            elif name.endswith("bn_var"):
                b.copy_(0.5 + torch.rand(b.shape, generator=gen))
    return model


def fit(model, vocab, items, steps, seed):
    import train
    rng = random.Random(seed)
    feats = train.Features(model.frontend)
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    model.train()
    for step in range(steps):
        mel, valid, tokens, target, ctc = train.collate(items, feats, vocab, rng, False)
        att, ctc_loss = train.losses(model, vocab, mel, valid, tokens, target, ctc)
        loss = 0.7 * att + 0.3 * ctc_loss
        opt.zero_grad()
        loss.backward()
        opt.step()
    print("fitted %d steps: attention loss %.3f, CTC loss %.3f" % (steps, att.item(), ctc_loss.item()))
    model.eval()


def read_dump(folder, name):
    with open(os.path.join(folder, name + ".json")) as f:
        shape = json.load(f)["shape"]
    return np.fromfile(os.path.join(folder, name + ".f32"), dtype="<f4").reshape(shape)


def compare_stages(worker_path, model_path, model, x, tmp):
    """The worker's front-end, encoder and CTC outputs against PyTorch's, on one clip."""
    dump = os.path.join(tmp, "dump")
    os.makedirs(dump, exist_ok=True)
    env = dict(os.environ, TRANSCRIBE_DUMP_DIR=dump, TRANSCRIBE_COHERE_V2_DUMP_LEVEL="light")
    old = dict(os.environ)
    os.environ.update(env)
    try:
        worker.transcribe(worker_path, model_path, [x])
    finally:
        os.environ.clear()
        os.environ.update(old)
    with torch.no_grad():
        mel, valid = model.frontend(torch.from_numpy(x))
        mem, ctc_logits, enc_len = model.encode(mel[None], torch.tensor([valid]))
    n = int(enc_len[0])
    mine = {"enc.mel.in": mel.numpy(), "enc_dec_proj.out": mem[0, :n].numpy(),
            "ctc.logits": ctc_logits[0, :n].numpy()}
    failures = 0
    for name, want in mine.items():
        try:
            got = read_dump(dump, name)
        except FileNotFoundError:
            print("stage %s: the worker wrote no dump" % name)
            failures += 1
            continue
        if got.ndim == 2 and got.shape[1] == want.shape[1] and got.shape[0] > want.shape[0]:
            got = got[:want.shape[0]]  # encoder rows past the valid length are padding
        if got.shape != want.shape:
            print("stage %s: shape %s, PyTorch %s" % (name, got.shape, want.shape))
            failures += 1
            continue
        err = float(np.abs(got - want).max() / (np.abs(want).max() + 1e-12))
        ok = err < 2e-3
        failures += not ok
        print("stage %s %s: largest difference %.2e of the largest value" % (name, "agrees" if ok else "DIFFERS", err))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("worker")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--clips", type=int, default=4)
    ap.add_argument("--fit-steps", type=int, default=60)
    ap.add_argument("--keep", help="keep the model file and clips here")
    a = ap.parse_args()
    torch.set_num_threads(1)
    if a.keep:
        os.makedirs(a.keep, exist_ok=True)
        return check(a, a.keep)
    with tempfile.TemporaryDirectory(prefix="agree-") as tmp:
        return check(a, tmp)


def check(a, tmp):
    train_vocab(corpus("train", 4000), os.path.join(tmp, "vocab"), 300)
    vocab = Vocab(os.path.join(tmp, "vocab.model"))
    cfg = Config(vocab=len(vocab), ctc_classes=vocab.n_classes, max_length=40)
    model = randomised(cfg, a.seed)

    vocabulary = make_data.words()
    clips, items = [], []
    for i in range(a.clips):
        wav = os.path.join(tmp, "clip-%d.wav" % i)
        p = make_data.plan("validation", i, vocabulary)
        make_data.render(p, wav)
        clips.append(worker.read_wav(wav))
        items.append((wav, p["text"], p["variant"]))
    fit(model, vocab, items, a.fit_steps, a.seed)
    path = os.path.join(tmp, "model-f32.gguf")
    export.export(model, vocab, path, g.T_F32)
    stage_failures = compare_stages(a.worker, path, model, clips[0], tmp)
    # A clip whose length is no multiple of the hop, and one of noise alone.
    clips.append(clips[0][: clips[0].size - 77])
    clips.append(np.random.default_rng(a.seed).standard_normal(24_000).astype(np.float32) * 0.1)

    engine_texts = worker.transcribe(a.worker, path, clips)
    failures = 0
    prompt = vocab.prompt("clean", "auto")
    for i, x in enumerate(clips):
        ids = model.greedy(torch.from_numpy(x), prompt, vocab.eos, cfg.max_length)
        mine = vocab.decode(ids)
        same = mine == engine_texts[i]
        failures += not same
        print("clip %d (%d samples): %s, %d tokens %s" % (i, x.size, "same" if same else "DIFFERENT", len(ids), ids))
        if not same:
            print("  torch : %r\n  engine: %r" % (mine, engine_texts[i]))
    distinct = {t for t in engine_texts if t}
    if len(distinct) < 2:
        print("the model's transcripts are too uniform to prove anything; try another --seed")
        failures += 1
    # Half-precision and 8-bit files must load; their transcripts may differ a little (reported only).
    for kind, name in ((g.T_F16, "f16"), (g.T_Q8_0, "q8_0")):
        other = os.path.join(tmp, "model-%s.gguf" % name)
        export.export(model, vocab, other, kind)
        texts = worker.transcribe(a.worker, other, clips)
        print("%s file (%d bytes): %d of %d transcripts as the F32 file's" % (
            name, os.path.getsize(other), sum(t == e for t, e in zip(texts, engine_texts)), len(clips)))
    print("agreement: %d of %d clips give the same greedy transcript; %d stage(s) differ"
          % (len(clips) - failures, len(clips), stage_failures))
    return 1 if failures or stage_failures else 0


if __name__ == "__main__":
    sys.exit(main())
