"""Checks that a training run stopped and started again ends exactly where an unbroken run ends.
Usage: test_train.py (several minutes on one core, more on a busy machine; makes its own clips in a
temporary folder)
"""
import csv
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import torch

import make_data

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = ["--steps", "8", "--threads", "1", "--max-frames", "900", "--warmup", "3", "--validate-every", "4",
        "--validate-clips", "2", "--log-every", "1", "--vocab-size", "120"]
# A second stage: the first's weights and vocabulary, its own lower rate and warm-up, and further clips.
STAGE2 = ["--lr", "5e-4", "--warmup", "2"]


def make_clips(root, splits, first=0):
    vocabulary = make_data.words()
    for split, count in splits:
        os.makedirs(os.path.join(root, split))
        with open(os.path.join(root, split, "manifest.tsv"), "w") as manifest:
            for i in range(first, first + count):
                name, p, seconds = make_data._one((split, i, os.path.join(root, split), vocabulary))
                manifest.write("\t".join([name, p["text"], "%.3f" % seconds] +
                                         [str(p[k]) for k in make_data.FIELDS]) + "\n")


def train(data, out, *extra):
    return [sys.executable, os.path.join(HERE, "train.py"), data, out] + ARGS + list(extra)


def checkpoint(out):
    return torch.load(os.path.join(out, "checkpoint.pt"))


def log_rows(out):
    with open(os.path.join(out, "log.tsv"), newline="") as f:
        rows = list(csv.reader(f, delimiter="\t"))
    return rows[0], rows[1:]


def wait_for(condition, what, deadline=300):
    end = time.time() + deadline
    while not condition():
        if time.time() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Resume(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.data = os.path.join(cls.tmp.name, "data")
        make_clips(cls.data, (("train", 12), ("validation", 2)))
        cls.more = os.path.join(cls.tmp.name, "more")
        make_clips(cls.more, (("train", 6),), first=make_data.MORE_FROM)
        cls.whole = os.path.join(cls.tmp.name, "whole")
        subprocess.run(train(cls.data, cls.whole), check=True, capture_output=True)
        cls.stage2 = ["--init", os.path.join(cls.whole, "checkpoint.pt"), "--more-data", cls.more] + STAGE2
        cls.whole2 = os.path.join(cls.tmp.name, "whole2")
        subprocess.run(train(cls.data, cls.whole2, *cls.stage2), check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check_continues_exactly(self, out, whole, *extra):
        # First start: the time limit stops it after its first step.
        subprocess.run(train(self.data, out, "--minutes", "0.0001", *extra), check=True, capture_output=True)
        self.assertEqual(checkpoint(out)["step"], 1)
        # Second start: stopped from outside, as the machine's owner would, once a few steps are logged.
        p = subprocess.Popen(train(self.data, out, *extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: os.path.exists(os.path.join(out, "log.tsv")) and len(log_rows(out)[1]) >= 3,
                     "the second start to log three steps")
            p.send_signal(signal.SIGTERM)
            stdout, stderr = p.communicate(timeout=300)
        finally:
            p.kill()
        self.assertEqual(p.returncode, 0, stderr.decode()[-2000:])
        stopped_at = checkpoint(out)["step"]
        self.assertTrue(3 <= stopped_at < 8, stopped_at)
        self.assertIn(b"continuing from step 1 ", stdout)
        done = subprocess.run(train(self.data, out, *extra), check=True, capture_output=True)
        self.assertIn(b"continuing from step %d " % stopped_at, done.stdout)

        header, rows = log_rows(out)
        _, whole_rows = log_rows(whole)
        self.assertEqual([r[0] for r in rows], [str(s) for s in range(1, 9)])
        # Everything but the clock is the unbroken run's, step by step: losses, audio seen, validation.
        kept = [header.index(k) for k in ("step", "audio_seconds", "loss", "att", "ctc", "val_wer")]
        self.assertEqual([[r[i] for i in kept] for r in rows], [[r[i] for i in kept] for r in whole_rows])
        cpu = [float(r[header.index("cpu_seconds")]) for r in rows]
        self.assertEqual(cpu, sorted(cpu))
        a, b = checkpoint(out), checkpoint(whole)
        self.assertEqual(a["step"], 8)
        for name, value in b["model"].items():
            self.assertTrue(torch.equal(a["model"][name], value), name)

    def test_stopped_run_continues_exactly(self):
        self.check_continues_exactly(os.path.join(self.tmp.name, "broken"), self.whole)

    def test_stopped_second_stage_continues_exactly(self):
        self.check_continues_exactly(os.path.join(self.tmp.name, "broken2"), self.whole2, *self.stage2)

    def test_second_stage_starts_from_the_first_stage_weights(self):
        first, second = checkpoint(self.whole), checkpoint(self.whole2)
        self.assertEqual(second["train_clips"], 18)
        with open(os.path.join(self.whole, "vocab.model"), "rb") as f1, \
                open(os.path.join(self.whole2, "vocab.model"), "rb") as f2:
            self.assertEqual(f1.read(), f2.read())
        # No steps: the weights saved are the first stage's, and the optimiser has nothing carried over.
        out = os.path.join(self.tmp.name, "none")
        args = train(self.data, out, *self.stage2)
        args[args.index("--steps") + 1] = "0"
        subprocess.run(args, check=True, capture_output=True)
        zero = checkpoint(out)
        self.assertEqual(zero["optimizer"]["state"], {})
        for name, value in first["model"].items():
            self.assertTrue(torch.equal(zero["model"][name], value), name)

    def test_changed_schedule_is_refused(self):
        args = train(self.data, self.whole)
        args[args.index("--steps") + 1] = "16"
        p = subprocess.run(args, capture_output=True)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"--steps 8", p.stderr)
        self.assertEqual(checkpoint(self.whole)["step"], 8)

    def test_second_stage_from_other_weights_is_refused(self):
        args = train(self.data, self.whole2, *self.stage2)
        args[args.index("--init") + 1] = os.path.join(self.tmp.name, "elsewhere.pt")
        p = subprocess.run(args, capture_output=True)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"--init " + os.path.join(self.whole, "checkpoint.pt").encode(), p.stderr)
        self.assertEqual(checkpoint(self.whole2)["step"], 8)


if __name__ == "__main__":
    unittest.main()
