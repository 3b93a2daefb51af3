"""Trains the small model on generated speech: attention decoder and CTC head jointly, seeded, on the CPU.
Usage: train.py DATA_DIR OUT_DIR [--more-data DIR]... [--init CHECKPOINT] [--steps N] [--threads T]
                [--minutes M] [--save-minutes S]
DATA_DIR holds train/ and validation/ from make_data.py; each --more-data DIR adds its train/ to the
training clips. OUT_DIR gets vocab.model, checkpoint.pt and
log.tsv (step, seconds, processor seconds, audio seconds seen, loss, attention loss, CTC loss,
validation word error rate). Processor seconds tell the cost on a shared machine, where wall time
says little.

The checkpoint holds everything the run needs to go on (weights, optimiser, schedule, step, the
epoch's batch order and place in it, random states). It is saved every few minutes, at the time
limit and on SIGTERM or SIGINT; started again with the same OUT_DIR and settings, the run continues
where the checkpoint left it, and ends exactly as an unbroken run would.

With --init, a run is a further stage of an earlier one: it starts from that checkpoint's weights and
vocabulary, with a new optimiser and its own schedule (--steps, --lr, --warmup), and is stopped and
continued like any other run.
"""
import argparse
import csv
import math
import os
import random
import shutil
import signal
import time

import numpy as np
import torch
import torch.nn.functional as F

import agree
import worker
from model import Config, SmallModel
from vocab import LANGUAGES, STYLES, Vocab, train as train_vocab


def read_manifest(split_dir):
    with open(os.path.join(split_dir, "manifest.tsv")) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    return [(os.path.join(split_dir, r[0]), r[1], r[4] or "default") for r in rows]


class Features:
    """Mel features of each clip, computed once and kept at half precision."""

    def __init__(self, frontend):
        self.frontend = frontend
        self.cache = {}

    def __call__(self, path):
        if path not in self.cache:
            with torch.no_grad():
                mel, valid = self.frontend(torch.from_numpy(worker.read_wav(path)))
            self.cache[path] = (mel.half(), valid)
        mel, valid = self.cache[path]
        return mel.float(), valid


def spec_augment(mel, valid, rng):
    mel = mel.clone()
    for _ in range(2):
        w = rng.randint(0, 12)
        f0 = rng.randint(0, mel.shape[0] - w)
        mel[f0:f0 + w, :valid] = 0.0
    for _ in range(2):
        w = rng.randint(0, min(25, max(1, valid // 10)))
        t0 = rng.randint(0, max(0, valid - w))
        mel[:, t0:t0 + w] = 0.0
    return mel


def batches(items, lengths, max_frames, rng):
    """Clips of similar length together, at most max_frames padded frames per batch."""
    order = sorted(range(len(items)), key=lambda i: lengths[i] + rng.random() * 30)
    out, cur, longest = [], [], 0
    for i in order:
        longest2 = max(longest, lengths[i])
        if cur and longest2 * (len(cur) + 1) > max_frames:
            out.append(cur)
            cur, longest2 = [], lengths[i]
        cur.append(i)
        longest = longest2
    if cur:
        out.append(cur)
    rng.shuffle(out)
    return out


def collate(batch, feats, vocab, rng, augment):
    mels, valids, texts = [], [], []
    for path, text, _ in batch:
        mel, valid = feats(path)
        mels.append(spec_augment(mel, valid, rng) if augment else mel)
        valids.append(valid)
        texts.append(text)
    T = max(m.shape[1] for m in mels)
    mel = torch.zeros(len(mels), mels[0].shape[0], T)
    for i, m in enumerate(mels):
        mel[i, :, :m.shape[1]] = m
    seqs, targets = [], []
    for text in texts:
        prompt = vocab.prompt(rng.choice(STYLES), rng.choice(LANGUAGES + ["auto"]))
        ids = vocab.encode(text)
        seqs.append(prompt + ids)
        targets.append([-100] * (len(prompt) - 1) + ids + [vocab.eos])
    L = max(len(s) for s in seqs)
    tokens = torch.full((len(seqs), L), vocab.pad, dtype=torch.long)
    target = torch.full((len(seqs), L), -100, dtype=torch.long)
    for i, (s, t) in enumerate(zip(seqs, targets)):
        tokens[i, :len(s)] = torch.tensor(s)
        target[i, :len(t)] = torch.tensor(t)
    ctc = [torch.tensor(vocab.ctc_labels(t), dtype=torch.long) for t in texts]
    return mel, torch.tensor(valids), tokens, target, ctc


def losses(model, vocab, mel, valid, tokens, target, ctc_targets):
    mem, ctc_logits, enc_len = model.encode(mel, valid)
    logits = model.dec(tokens, mem, enc_len)
    att = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), target.reshape(-1), ignore_index=-100,
                          label_smoothing=0.1)
    logp = ctc_logits.log_softmax(-1).transpose(0, 1)
    ctc = F.ctc_loss(logp, torch.cat(ctc_targets), enc_len, torch.tensor([len(t) for t in ctc_targets]),
                     blank=vocab.n_classes - 1, zero_infinity=True)
    return att, ctc


def word_errors(ref, hyp):
    r, h = ref.split(), hyp.split()
    d = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(h) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(h)], len(r)


def validate(model, vocab, items, feats, cfg):
    model.eval()
    errors = words = 0
    with torch.no_grad():
        for path, text, _ in items:
            x = torch.from_numpy(worker.read_wav(path))
            ids = model.greedy(x, vocab.prompt(), vocab.eos, cfg.max_length)
            e, n = word_errors(text, vocab.decode(ids))
            errors, words = errors + e, words + n
    model.train()
    return errors / max(1, words)


# What must match for a checkpoint to continue a run: anything that shapes the schedule, the data
# order or the model. Threads, time limits and how often to log or validate may change between starts.
RUN_SETTINGS = ("steps", "seed", "lr", "warmup", "max_frames", "ctc_weight", "vocab_size", "init", "more_data")
# Settings that runs saved before they existed had implicitly.
SETTING_DEFAULTS = {"init": None, "more_data": []}


def save_atomically(state, path):
    """A stop at any moment leaves either the previous checkpoint or the new one, never half of one."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        torch.save(state, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def read_log(path, upto):
    """The log's rows up to step `upto`: rows written after the last checkpoint are done again."""
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        rows = list(csv.reader(f, delimiter="\t"))
    return [r for r in rows[1:] if r and int(r[0]) <= upto]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data")
    ap.add_argument("out")
    ap.add_argument("--more-data", action="append", default=[], metavar="DIR",
                    help="a further make_data.py output whose train/ clips are trained on too")
    ap.add_argument("--init", metavar="CHECKPOINT",
                    help="start from this checkpoint's weights and vocabulary (a new optimiser and schedule)")
    ap.add_argument("--steps", type=int, default=8000)
    ap.add_argument("--minutes", type=float, default=0.0, help="stop after this long (0: no limit)")
    ap.add_argument("--save-minutes", type=float, default=5.0, help="save a checkpoint this often")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--lr", type=float, default=1.5e-3)
    ap.add_argument("--warmup", type=int, default=800)
    ap.add_argument("--max-frames", type=int, default=6000)
    ap.add_argument("--ctc-weight", type=float, default=0.3)
    ap.add_argument("--vocab-size", type=int, default=300)
    ap.add_argument("--validate-every", type=int, default=500)
    ap.add_argument("--validate-clips", type=int, default=40)
    ap.add_argument("--log-every", type=int, default=10)
    a = ap.parse_args()
    # Kept absolute in the checkpoint, so that the run can be continued from another folder.
    a.more_data = [os.path.abspath(d) for d in a.more_data]
    a.init = os.path.abspath(a.init) if a.init else None
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    rng = random.Random(a.seed)
    os.makedirs(a.out, exist_ok=True)
    ck_path = os.path.join(a.out, "checkpoint.pt")
    log_path = os.path.join(a.out, "log.tsv")
    ck = torch.load(ck_path) if os.path.exists(ck_path) else None
    if ck is not None and "optimizer" not in ck:
        raise SystemExit("%s holds weights only and cannot be continued; use another OUT" % ck_path)
    if ck is not None:
        started = {k: ck["settings"].get(k, SETTING_DEFAULTS.get(k)) for k in RUN_SETTINGS}
        changed = [k for k in RUN_SETTINGS if started[k] != getattr(a, k)]
        if changed:
            raise SystemExit("%s was started with %s; continue it with the same settings or use another OUT"
                             % (ck_path, ", ".join("--%s %s" % (k.replace("_", "-"), started[k])
                                                  for k in changed)))
    init = None
    if a.init and ck is None:
        init = torch.load(a.init)
    vocab_prefix = os.path.join(a.out, "vocab")
    if not os.path.exists(vocab_prefix + ".model"):
        if a.init:
            # The earlier stage's pieces, not a new vocabulary: its weights are rows of those pieces.
            shutil.copyfile(os.path.join(os.path.dirname(a.init), "vocab.model"), vocab_prefix + ".model")
        else:
            train_vocab(agree.corpus("train", 20000), vocab_prefix, a.vocab_size, a.seed)
    vocab = Vocab(vocab_prefix + ".model")
    cfg = Config(vocab=len(vocab), ctc_classes=vocab.n_classes)
    model = SmallModel(cfg)
    if init is not None:
        if init["config"] != vars(cfg):
            raise SystemExit("%s holds a model of another size or vocabulary" % a.init)
        model.load_state_dict(init["model"])
        del init
    feats = Features(model.frontend)
    train_items = [item for d in [a.data] + a.more_data for item in read_manifest(os.path.join(d, "train"))]
    val_items = read_manifest(os.path.join(a.data, "validation"))[: a.validate_clips]
    lengths = [os.path.getsize(p) // 2 // cfg.hop_length for p, _, _ in train_items]
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, betas=(0.9, 0.98), weight_decay=0.01)

    def rate(step):
        if step < a.warmup:
            return (step + 1) / a.warmup
        return 0.5 * (1 + math.cos(math.pi * min(1.0, (step - a.warmup) / max(1, a.steps - a.warmup))))

    sched = torch.optim.lr_scheduler.LambdaLR(opt, rate)
    # Progress carried across starts: wall and processor seconds add up over every start.
    step, avg, audio, seconds0, cpu_seconds0, order, pos = 0, None, 0.0, 0.0, 0.0, None, 0
    rows = []
    if ck is not None:
        if ck["train_clips"] != len(train_items):
            raise SystemExit("%s was trained on %d clips, the training folders hold %d"
                             % (ck_path, ck["train_clips"], len(train_items)))
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["optimizer"])
        sched.load_state_dict(ck["scheduler"])
        rng.setstate(ck["rng"])
        torch.set_rng_state(ck["torch_rng"])
        step, avg, audio = ck["step"], ck["avg"], ck["audio_seconds"]
        seconds0, cpu_seconds0 = ck["seconds"], ck["cpu_seconds"]
        order, pos = ck["order"], ck["position"]
        rows = read_log(log_path, step)
        print("continuing from step %d of %d" % (step, a.steps), flush=True)
    with open(log_path, "w", newline="") as log:
        writer = csv.writer(log, delimiter="\t")
        writer.writerow(["step", "seconds", "cpu_seconds", "audio_seconds", "loss", "att", "ctc", "val_wer"])
        writer.writerows(rows)
    log = open(log_path, "a", newline="")
    writer = csv.writer(log, delimiter="\t")
    start, cpu_start, last_save = time.time(), time.process_time(), time.time()
    stop_signal = []
    signal.signal(signal.SIGTERM, lambda signum, frame: stop_signal.append(signum))
    signal.signal(signal.SIGINT, lambda signum, frame: stop_signal.append(signum))

    def save():
        save_atomically({"config": vars(cfg), "model": model.state_dict(), "vocab": vocab_prefix + ".model",
                         "step": step, "optimizer": opt.state_dict(), "scheduler": sched.state_dict(),
                         "rng": rng.getstate(), "torch_rng": torch.get_rng_state(), "order": order,
                         "position": pos, "avg": avg, "audio_seconds": audio,
                         "seconds": seconds0 + time.time() - start,
                         "cpu_seconds": cpu_seconds0 + time.process_time() - cpu_start,
                         "train_clips": len(train_items), "settings": {k: getattr(a, k) for k in RUN_SETTINGS}},
                        ck_path)

    model.train()
    while step < a.steps:
        if order is None or pos == len(order):
            order, pos = batches(train_items, lengths, a.max_frames, rng), 0
        batch = order[pos]
        mel, valid, tokens, target, ctc = collate([train_items[i] for i in batch], feats, vocab, rng, True)
        att, ctc_loss = losses(model, vocab, mel, valid, tokens, target, ctc)
        loss = (1 - a.ctc_weight) * att + a.ctc_weight * ctc_loss
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        sched.step()
        step, pos = step + 1, pos + 1
        audio += float(valid.sum()) * cfg.hop_length / cfg.sample_rate
        cur = (loss.item(), att.item(), ctc_loss.item())
        avg = cur if avg is None else tuple(0.9 * x + 0.1 * y for x, y in zip(avg, cur))
        wer = ""
        if step % a.validate_every == 0 or step == a.steps:
            wer = "%.4f" % validate(model, vocab, val_items, feats, cfg)
        if step % a.log_every == 0 or wer:
            elapsed = seconds0 + time.time() - start
            cpu = cpu_seconds0 + time.process_time() - cpu_start
            writer.writerow([step, "%.1f" % elapsed, "%.1f" % cpu, "%.1f" % audio, "%.4f" % avg[0],
                             "%.4f" % avg[1], "%.4f" % avg[2], wer])
            log.flush()
            print("step %d  %.0fs (cpu %.0fs, audio %.0fs)  loss %.3f (att %.3f, ctc %.3f) %s"
                  % (step, elapsed, cpu, audio, *avg, wer), flush=True)
        if stop_signal or (a.minutes and time.time() - start > a.minutes * 60):
            break
        if time.time() - last_save > a.save_minutes * 60:
            save()
            last_save = time.time()
    save()
    log.close()
    print("stopped at step %d of %d after %.0f s" % (step, a.steps, time.time() - start), flush=True)


if __name__ == "__main__":
    main()
