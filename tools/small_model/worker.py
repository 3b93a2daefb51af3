"""Talks to tolva-stt-worker over its line protocol."""
import json
import os
import subprocess

import numpy as np


def transcribe(worker, model_path, clips, mode="clean", language="auto", threads=1):
    """Loads the model once and returns the worker's text for each float32 clip."""
    req = (json.dumps({"cmd": "load", "model": model_path, "mode": mode, "language": language}) + "\n").encode()
    for x in clips:
        x = np.ascontiguousarray(x, dtype="<f4")
        req += (json.dumps({"cmd": "transcribe", "samples": int(x.size)}) + "\n").encode() + x.tobytes()
    env = dict(os.environ, OMP_THREAD_LIMIT=str(threads))
    p = subprocess.run([worker], input=req, capture_output=True, env=env, timeout=1800)
    lines = p.stdout.decode("utf-8", "replace").splitlines()
    replies = [json.loads(line) for line in lines if line.strip()]
    if not replies or replies[0].get("ok") is not True:
        raise RuntimeError("worker did not load the model: %r\n%s" % (replies[:1], p.stderr.decode()[-2000:]))
    texts = []
    for r in replies[1:]:
        if "text" not in r:
            raise RuntimeError("worker failed: %r\n%s" % (r, p.stderr.decode()[-2000:]))
        texts.append(r["text"])
    if len(texts) != len(clips):
        raise RuntimeError("worker answered %d of %d clips\n%s" % (len(texts), len(clips), p.stderr.decode()[-2000:]))
    return texts


def read_wav(path):
    import wave
    with wave.open(path, "rb") as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2 and w.getframerate() == 16000, path
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
