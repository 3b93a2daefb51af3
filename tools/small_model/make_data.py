"""Generates spoken English sentences with espeak-ng, with light reverberation (sox) and noise.

Every utterance is decided by its own seed, so any one can be rebuilt alone. The three splits use
disjoint seed ranges; the test split also uses voice variants that training never hears.
Usage: make_data.py OUT_DIR --split train|validation|test --count N [--jobs J]
"""
import argparse
import os
import random
import subprocess
import tempfile
import wave
from multiprocessing import Pool

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SEED_BASE = {"train": 1_000_000, "validation": 2_000_000, "test": 3_000_000}
VOICES = ["en", "en-US", "en-US-nyc", "en-029", "en-GB-scotland", "en-GB-x-gbclan", "en-GB-x-gbcwmd", "en-GB-x-rp"]
TRAIN_VARIANTS = ["", "m1", "m2", "m3", "m4", "m5", "m6", "f1", "f2", "f3", "f5", "klatt", "klatt2", "klatt4",
                  "Andy", "Annie", "adam", "antonio", "benjamin", "belinda", "david", "edward", "john", "linda",
                  "max", "michel", "norbert", "paul", "robert", "steph", "travis", "victor", "zac"]
TEST_VARIANTS = ["m7", "f4", "klatt3", "Alicia", "Lee", "aunty", "boris", "iven", "quincy", "shelby"]
# Training utterances from MORE_FROM on also draw from these: every other speech-like English variant
# espeak-ng ships. Left out besides the test variants: their copies under other names (iven2-4 are
# iven; m8, Nguyen and the Robosoft voices are built on m7's formants), whispered or breath-only
# voices (whisper, whisperf, caleb), effects rather than speakers (croak, Demonic, announcer,
# UniRobot, anikaRobot, the RicishayMax echoes, Mr) and fast, which is a timing test.
MORE_FROM = 10_000
MORE_TRAIN_VARIANTS = ["Alex", "Andrea", "AnxiousAndy", "Denis", "Diogo", "Gene", "Gene2", "Henrique", "Hugo",
                       "Jacky", "Marco", "Mario", "Michael", "Mike", "Storm", "Tweaky", "anika", "ed", "edward2",
                       "grandma", "grandpa", "kaukovalta", "klatt5", "klatt6", "marcelo", "miguel", "pablo",
                       "pedro", "rob", "sandro", "steph2", "steph3"]
# Never in training or validation: the test variants and their copies under other names.
HELD_OUT = set(TEST_VARIANTS) | {"iven2", "iven3", "iven4", "m8", "Nguyen", "robosoft", "robosoft2", "robosoft3",
                                 "robosoft4", "robosoft5", "robosoft6", "robosoft7", "robosoft8"}
SAMPLE_RATE = 16000
SILENT_SHARE = 0.03


def words():
    with open(os.path.join(HERE, "words.txt")) as f:
        return [w for line in f if not line.startswith("#") for w in line.split()]


def plan(split, index, vocabulary):
    """Everything about one utterance, from its seed alone."""
    seed = SEED_BASE[split] + index
    rng = random.Random(seed)
    text = " ".join(rng.choice(vocabulary) for _ in range(rng.randint(3, 12)))
    variants = TEST_VARIANTS if split == "test" else TRAIN_VARIANTS
    if split == "train" and index >= MORE_FROM:
        variants = TRAIN_VARIANTS + MORE_TRAIN_VARIANTS
    p = {
        "seed": seed, "text": text, "voice": rng.choice(VOICES), "variant": rng.choice(variants),
        "speed": rng.randint(130, 200), "pitch": rng.randint(25, 75),
        "reverb": rng.randint(5, 35), "room": rng.randint(20, 70), "snr_db": round(rng.uniform(15.0, 40.0), 1),
        "noise": rng.choice(["white", "pink", "brown"]), "lead_s": round(rng.uniform(0.1, 0.5), 2),
        "tail_s": round(rng.uniform(0.1, 0.5), 2), "silence_s": 0.0, "noise_rms": 0.0,
    }
    # Some clips hold no speech at all, from digital silence to a noisy room, and have no words:
    # the model must learn to end at once when nobody speaks. Drawn last, so that every other
    # utterance stays what its seed made it before.
    if rng.random() < SILENT_SHARE:
        p["text"], p["voice"], p["variant"] = "", "", ""
        p["silence_s"] = round(rng.uniform(0.5, 4.0), 2)
        p["noise_rms"] = 0.0 if rng.random() < 0.2 else float("%.3g" % 10 ** rng.uniform(-5.0, -1.5))
    return p


def coloured_noise(kind, n, rng):
    white = rng.standard_normal(n)
    if kind == "white":
        return white
    spectrum = np.fft.rfft(white)
    f = np.arange(spectrum.size, dtype=np.float64)
    f[0] = 1.0
    spectrum /= np.sqrt(f) if kind == "pink" else f
    out = np.fft.irfft(spectrum, n)
    return out / (out.std() + 1e-12)


def write_wav(path, y):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SAMPLE_RATE)
        w.writeframes((np.clip(y, -1.0, 1.0) * 32767.0).round().astype("<i2").tobytes())


def render(p, out_path):
    if not p["text"]:
        n = int(round(p["silence_s"] * SAMPLE_RATE))
        write_wav(out_path, coloured_noise(p["noise"], n, np.random.default_rng(p["seed"])) * p["noise_rms"])
        return n / SAMPLE_RATE
    with tempfile.TemporaryDirectory() as tmp:
        raw, wet = os.path.join(tmp, "raw.wav"), os.path.join(tmp, "wet.wav")
        voice = p["voice"] + ("+" + p["variant"] if p["variant"] else "")
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(p["speed"]), "-p", str(p["pitch"]), "-w", raw,
                        "--", p["text"]], check=True, capture_output=True)
        # sox dithers its 16-bit output; "-R" seeds the dither so that a clip rebuilt from its seed is
        # the same to the bit.
        subprocess.run(["sox", "-R", raw, "-r", str(SAMPLE_RATE), "-c", "1", "-b", "16", wet, "pad", str(p["lead_s"]),
                        str(p["tail_s"]), "reverb", str(p["reverb"]), "50", str(p["room"]), "norm", "-3"],
                       check=True, capture_output=True)
        with wave.open(wet, "rb") as w:
            x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
    rng = np.random.default_rng(p["seed"])
    speech = x[np.abs(x) > 1e-3]
    power = np.mean(speech ** 2) if speech.size else 1e-6
    noise = coloured_noise(p["noise"], x.size, rng) * np.sqrt(power / 10 ** (p["snr_db"] / 10.0))
    write_wav(out_path, x + noise)
    return x.size / SAMPLE_RATE


def _one(args):
    split, index, out_dir, vocabulary = args
    p = plan(split, index, vocabulary)
    name = "%s-%06d.wav" % (split, index)
    seconds = render(p, os.path.join(out_dir, name))
    return name, p, seconds


FIELDS = ["seed", "voice", "variant", "speed", "pitch", "reverb", "room", "snr_db", "noise", "lead_s", "tail_s",
          "silence_s", "noise_rms"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--split", required=True, choices=sorted(SEED_BASE))
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--jobs", type=int, default=2)
    a = ap.parse_args()
    out_dir = os.path.join(a.out_dir, a.split)
    os.makedirs(out_dir, exist_ok=True)
    vocabulary = words()
    jobs = [(a.split, i, out_dir, vocabulary) for i in range(a.first, a.first + a.count)]
    total = 0.0
    with Pool(a.jobs) as pool, open(os.path.join(out_dir, "manifest.tsv"), "a") as manifest:
        for name, p, seconds in pool.imap(_one, jobs, chunksize=8):
            total += seconds
            manifest.write("\t".join([name, p["text"], "%.3f" % seconds] + [str(p[k]) for k in FIELDS]) + "\n")
    print("%s: %d utterances, %.2f hours" % (a.split, len(jobs), total / 3600.0))


if __name__ == "__main__":
    main()
