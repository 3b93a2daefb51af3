#!/usr/bin/python3
"""Checks the silero_vad scorer stage by stage against the float64 reference, and the converted real
Silero weights against onnxruntime running the original ONNX files.

    check_numerics.py fixture PROBE WORK_DIR
        random-weight models (a small shape and the standard one): every dumped stage against the
        reference, in calls of several sizes.
    check_numerics.py real PROBE WORK_DIR MODELS_DIR ONNX_DIR ORT_DIR
        the converted v6.2 and v5.1.2 files on LibriVox speech, silence and white noise: probabilities
        within 1e-3 of onnxruntime and the same decision at 0.5 away from it; the .bin file equal bit
        for bit to the GGUF file; every stage of the first clip against the reference, and the
        reference against onnxruntime.
"""
import os
import subprocess
import sys
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import reference  # noqa: E402

# float32 scoring against float64: every stage within this much of the reference, relative to the
# stage's largest magnitude (at least 1).
STAGE_TOLERANCE = 2e-5
ORT_TOLERANCE = 1e-3
DECISION_MARGIN = 0.01
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
CLIPS = ["sense_and_sensibility_01_austen_64kb-0870.wav", "sense_and_sensibility_01_austen_64kb-0890.wav",
         "sense_and_sensibility_01_austen_64kb-0930.wav"]

failures = []


def check(ok, message):
    print(("ok   " if ok else "FAIL ") + message)
    if not ok:
        failures.append(message)


def read_f32(path):
    return np.fromfile(path, "<f4")


def probe_score(probe, model, audio_path, out_path, dump_dir=None, call_frames=0):
    env = dict(os.environ)
    env.pop("TRANSCRIBE_DUMP_DIR", None)
    if dump_dir:
        os.makedirs(dump_dir, exist_ok=True)
        env["TRANSCRIBE_DUMP_DIR"] = dump_dir
    subprocess.run([probe, "score", model, audio_path, out_path, str(call_frames)], check=True, env=env,
                   stderr=subprocess.DEVNULL)
    return read_f32(out_path)


def compare_stages(dump_dir, stages, what):
    for name in reference.STAGES:
        got = read_f32(os.path.join(dump_dir, name + ".f32"))
        want = stages[name].reshape(-1)
        if got.shape != want.shape:
            check(False, f"{what} {name}: {got.size} values, the reference has {want.size}")
            continue
        scale = max(1.0, float(np.abs(want).max()))
        worst = float(np.abs(got - want).max()) / scale
        check(worst <= STAGE_TOLERANCE, f"{what} {name}: worst difference {worst:.2e} of scale {scale:.3g}")


def synthetic_audio(frames, frame_samples, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(frames * frame_samples) / 16000.0
    envelope = 0.5 + 0.5 * np.sin(2 * np.pi * 1.7 * t)
    tones = 0.3 * np.sin(2 * np.pi * 310 * t) + 0.15 * np.sin(2 * np.pi * 2200 * t)
    return (envelope * tones + 0.05 * rng.standard_normal(t.size)).astype("<f4")


def fixture(probe, work):
    subprocess.run([probe, "fixture", work], check=True)
    for name, frames in [("small", 300), ("standard", 60)]:
        model = os.path.join(work, name + ".gguf")
        hp, weights = reference.model_from_gguf(model)
        audio = synthetic_audio(frames, hp["frame"], 7)
        audio_path = os.path.join(work, name + ".f32")
        audio.tofile(audio_path)
        stages = reference.score(hp, weights, audio)
        for call_frames in [0, 1, 37]:
            dump = os.path.join(work, f"{name}-{call_frames}")
            probe_score(probe, model, audio_path, dump + ".probs", dump, call_frames)
            compare_stages(dump, stages, f"{name} model, calls of {call_frames or frames} frames:")


def read_wav(path):
    with wave.open(path) as w:
        if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
            sys.exit(f"{path}: not 16 kHz mono 16-bit")
        return (np.frombuffer(w.readframes(w.getnframes()), "<i2") / 32768.0).astype("<f4")


def real(probe, work, models, onnx_dir, ort_dir):
    clips = [(c.split("-")[-1].split(".")[0], read_wav(os.path.join(LIBRIVOX, c))) for c in CLIPS]
    clips.append(("silence", np.zeros(16000 * 3, dtype="<f4")))
    clips.append(("white noise", (0.1 * np.random.default_rng(3).standard_normal(16000 * 3)).astype("<f4")))
    oracle = os.path.join(HERE, "onnx_oracle.js")
    # onnxruntime leaves a session file and an empty log of each run in the temporary folder: the work
    # folder holds them instead.
    ort_env = dict(os.environ, TMPDIR=os.path.join(work, "onnxruntime-tmp"))
    os.makedirs(ort_env["TMPDIR"], exist_ok=True)
    for version, stem in [("6.2", "silero_vad"), ("5.1.2", "silero_vad_v5.1.2")]:
        onnx = os.path.join(onnx_dir, f"silero_vad_v{version}.onnx")
        gguf = os.path.join(models, stem + ".gguf")
        binary = os.path.join(models, stem + ".bin")
        for i, (clip, audio) in enumerate(clips):
            what = f"v{version} {clip}:"
            audio_path = os.path.join(work, f"clip{i}.f32")
            audio.tofile(audio_path)
            ort_path = os.path.join(work, f"ort-{version}-{i}.f32")
            subprocess.run(["node", oracle, ort_dir, onnx, audio_path, ort_path], check=True, env=ort_env)
            want = read_f32(ort_path)
            got = probe_score(probe, gguf, audio_path, os.path.join(work, "gguf.probs"))
            check(got.size == want.size and got.size > 0, f"{what} {got.size} frames scored")
            worst = float(np.abs(got - want).max())
            check(worst <= ORT_TOLERANCE, f"{what} worst difference from onnxruntime {worst:.2e}")
            clear = np.abs(want - 0.5) > DECISION_MARGIN
            flips = int(np.count_nonzero((got[clear] > 0.5) != (want[clear] > 0.5)))
            check(flips == 0, f"{what} {flips} decisions differ ({int(np.count_nonzero(want > 0.5))} speech frames)")
            from_bin = probe_score(probe, binary, audio_path, os.path.join(work, "bin.probs"))
            check(np.array_equal(from_bin, got), f"{what} the .bin file gives the GGUF file's probabilities")
        # Stage by stage on the first clip, against the reference of the original ONNX weights.
        hp, weights = reference.model_from_onnx(onnx)
        audio_path = os.path.join(work, "clip0.f32")
        stages = reference.score(hp, weights, read_f32(audio_path))
        dump = os.path.join(work, f"stages-{version}")
        probe_score(probe, gguf, audio_path, dump + ".probs", dump)
        compare_stages(dump, stages, f"v{version} {clips[0][0]}:")
        want = read_f32(os.path.join(work, f"ort-{version}-0.f32"))
        worst = float(np.abs(stages["vad.probs"] - want).max())
        check(worst <= 1e-5, f"v{version}: the reference within {worst:.2e} of onnxruntime")


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "fixture" and len(sys.argv) == 4:
        os.makedirs(sys.argv[3], exist_ok=True)
        fixture(sys.argv[2], sys.argv[3])
    elif mode == "real" and len(sys.argv) == 7:
        os.makedirs(sys.argv[3], exist_ok=True)
        real(*sys.argv[2:])
    else:
        sys.exit(__doc__)
    if failures:
        sys.exit(f"{len(failures)} checks failed")


if __name__ == "__main__":
    main()
