"""Checks that a training run stopped and started again ends exactly where an unbroken run ends.
Usage: test_train.py (a minute or two on one core; makes its own few clips in a temporary folder)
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


def make_clips(root):
    vocabulary = make_data.words()
    for split, count in (("train", 12), ("validation", 2)):
        os.makedirs(os.path.join(root, split))
        with open(os.path.join(root, split, "manifest.tsv"), "w") as manifest:
            for i in range(count):
                name, p, seconds = make_data._one((split, i, os.path.join(root, split), vocabulary))
                manifest.write("\t".join([name, p["text"], "%.3f" % seconds] +
                                         [str(p[k]) for k in make_data.FIELDS]) + "\n")


def train(data, out, *extra):
    return [sys.executable, os.path.join(HERE, "train.py"), data, out] + ARGS + list(extra)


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
        make_clips(cls.data)
        cls.whole = os.path.join(cls.tmp.name, "whole")
        subprocess.run(train(cls.data, cls.whole), check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_stopped_run_continues_exactly(self):
        out = os.path.join(self.tmp.name, "broken")
        # First start: the time limit stops it after its first step.
        subprocess.run(train(self.data, out, "--minutes", "0.0001"), check=True, capture_output=True)
        self.assertEqual(torch.load(os.path.join(out, "checkpoint.pt"))["step"], 1)
        # Second start: stopped from outside, as the machine's owner would, once a few steps are logged.
        p = subprocess.Popen(train(self.data, out), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: os.path.exists(os.path.join(out, "log.tsv")) and len(log_rows(out)[1]) >= 3,
                     "the second start to log three steps")
            p.send_signal(signal.SIGTERM)
            stdout, stderr = p.communicate(timeout=300)
        finally:
            p.kill()
        self.assertEqual(p.returncode, 0, stderr.decode()[-2000:])
        stopped_at = torch.load(os.path.join(out, "checkpoint.pt"))["step"]
        self.assertTrue(3 <= stopped_at < 8, stopped_at)
        self.assertIn(b"continuing from step 1 ", stdout)
        done = subprocess.run(train(self.data, out), check=True, capture_output=True)
        self.assertIn(b"continuing from step %d " % stopped_at, done.stdout)

        header, rows = log_rows(out)
        _, whole_rows = log_rows(self.whole)
        self.assertEqual([r[0] for r in rows], [str(s) for s in range(1, 9)])
        # Everything but the clock is the unbroken run's, step by step: losses, audio seen, validation.
        kept = [header.index(k) for k in ("step", "audio_seconds", "loss", "att", "ctc", "val_wer")]
        self.assertEqual([[r[i] for i in kept] for r in rows], [[r[i] for i in kept] for r in whole_rows])
        cpu = [float(r[header.index("cpu_seconds")]) for r in rows]
        self.assertEqual(cpu, sorted(cpu))
        a = torch.load(os.path.join(out, "checkpoint.pt"))
        b = torch.load(os.path.join(self.whole, "checkpoint.pt"))
        self.assertEqual(a["step"], 8)
        for name, value in b["model"].items():
            self.assertTrue(torch.equal(a["model"][name], value), name)

    def test_finished_run_starts_nothing_new(self):
        before = log_rows(self.whole)[1]
        subprocess.run(train(self.data, self.whole), check=True, capture_output=True)
        self.assertEqual(log_rows(self.whole)[1], before)

    def test_changed_schedule_is_refused(self):
        args = train(self.data, self.whole)
        args[args.index("--steps") + 1] = "16"
        p = subprocess.run(args, capture_output=True)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"--steps 8", p.stderr)
        self.assertEqual(torch.load(os.path.join(self.whole, "checkpoint.pt"))["step"], 8)


if __name__ == "__main__":
    unittest.main()
