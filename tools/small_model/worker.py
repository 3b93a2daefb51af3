"""Talks to tolva-stt-worker over its line protocol."""
import json
import os
import subprocess

import numpy as np


def _request(x):
    x = np.ascontiguousarray(x, dtype="<f4")
    return (json.dumps({"cmd": "transcribe", "samples": int(x.size)}) + "\n").encode() + x.tobytes()


def _load_request(model_path, mode, language):
    return (json.dumps({"cmd": "load", "model": model_path, "mode": mode, "language": language}) + "\n").encode()


def _env(threads):
    return dict(os.environ, OMP_THREAD_LIMIT=str(threads), OPENBLAS_NUM_THREADS=str(threads))


def transcribe(worker, model_path, clips, mode="clean", language="auto", threads=1):
    """Loads the model once and returns the worker's text for each float32 clip."""
    req = _load_request(model_path, mode, language) + b"".join(_request(x) for x in clips)
    p = subprocess.run([worker], input=req, capture_output=True, env=_env(threads), timeout=1800)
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


class Session:
    """One worker process answering one request at a time, so that each answer can be timed."""

    def __init__(self, worker, model_path, mode="clean", language="auto", threads=1):
        self.p = subprocess.Popen([worker], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=_env(threads))
        reply = self._ask(_load_request(model_path, mode, language))
        if reply.get("ok") is not True:
            self.close()
            raise RuntimeError("worker did not load the model: %r" % reply)

    def _ask(self, request):
        self.p.stdin.write(request)
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        if not line:
            raise RuntimeError("worker ended with status %s" % self.p.wait())
        return json.loads(line)

    def transcribe(self, x):
        reply = self._ask(_request(x))
        if "text" not in reply:
            raise RuntimeError("worker failed: %r" % reply)
        return reply["text"]

    def processor_seconds(self):
        """User and system time the worker has used so far."""
        with open("/proc/%d/stat" % self.p.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def read_wav(path):
    import wave
    with wave.open(path, "rb") as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2 and w.getframerate() == 16000, path
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
