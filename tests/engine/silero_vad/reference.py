#!/usr/bin/python3
"""A float64 reference of the silero_vad scorer, written from the model's description.

Each frame is scored on a window of the carried-over context and the frame, reflected on the right;
the STFT magnitude comes from the basis as a strided convolution, then four 1-D convolutions with
zero padding and ReLU, one LSTM cell (gates i, f, g, o) and a one-unit head. Writes the stages under
the scorer's dump names (raw little-endian float32, frames first) and the probabilities.

    reference.py MODEL AUDIO.f32 OUT_DIR      MODEL: a .gguf or an .onnx file
"""
import os
import struct
import sys

import numpy as np

STAGES = ["fe.stft_mag", "enc.0.out", "enc.1.out", "enc.2.out", "enc.3.out", "dec.lstm_h", "dec.lstm_c", "vad.probs"]


# ---- model files ----

def read_gguf(path):
    """Keys and F32 tensors of a GGUF file (tensors shaped slowest first)."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def take(fmt):
        nonlocal pos
        values = struct.unpack_from("<" + fmt, data, pos)
        pos += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def string():
        nonlocal pos
        n = take("Q")
        s = data[pos:pos + n].decode()
        pos += n
        return s

    scalar = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(kind):
        if kind == 8:
            return string()
        if kind == 9:
            item, n = take("I"), take("Q")
            return [value(item) for _ in range(n)]
        return take(scalar[kind])

    if data[:4] != b"GGUF":
        sys.exit(f"{path}: not a GGUF file")
    pos = 4
    _version, n_tensors, n_kv = take("I"), take("Q"), take("Q")
    keys = {}
    for _ in range(n_kv):
        key = string()
        keys[key] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = string()
        n_dims = take("I")
        ne = [take("Q") for _ in range(n_dims)]
        kind, offset = take("I"), take("Q")
        infos.append((name, ne, kind, offset))
    align = keys.get("general.alignment", 32)
    base = (pos + align - 1) // align * align
    tensors = {}
    for name, ne, kind, offset in infos:
        if kind != 0:
            sys.exit(f"{path}: tensor {name} is not F32")
        count = int(np.prod(ne))
        tensors[name] = np.frombuffer(data, "<f4", count, base + offset).reshape(list(reversed(ne)))
    return keys, tensors


def model_from_gguf(path):
    keys, t = read_gguf(path)
    hp = {
        "n_fft": keys["stt.frontend.n_fft"],
        "hop": keys["stt.frontend.hop_length"],
        "frame": keys["stt.vad.frame_samples"],
        "context": keys["stt.silero_vad.context_samples"],
        "reflect": keys["stt.silero_vad.reflect_pad"],
        "strides": keys["stt.silero_vad.encoder_strides"],
    }
    w = {
        "basis": t["frontend.stft_basis"],
        "conv_w": [t[f"enc.{l}.conv.weight"] for l in range(4)],  # (out, in, 3)
        "conv_b": [t[f"enc.{l}.conv.bias"] for l in range(4)],
        "w_ih": t["lstm.weight_ih"], "w_hh": t["lstm.weight_hh"],
        "b_ih": t["lstm.bias_ih"], "b_hh": t["lstm.bias_hh"],
        "head_w": t["head.weight"].reshape(-1), "head_b": t["head.bias"].reshape(-1)[0],
    }
    return hp, {k: ([np.float64(a) for a in v] if isinstance(v, list) else np.float64(v)) for k, v in w.items()}


def model_from_onnx(path):
    """The 16 kHz branch's constants, read straight from the ONNX file."""
    import onnx
    from onnx import numpy_helper
    graph = onnx.load(path).graph
    branch = next(a.g for n in graph.node if n.op_type == "If" for a in n.attribute if a.name == "then_branch")
    c = {n.output[0].split("__")[-1]: numpy_helper.to_array(n.attribute[0].t).astype(np.float64)
         for n in branch.node if n.op_type == "Constant"}
    hp = {"n_fft": 256, "hop": 128, "frame": 512, "context": 64, "reflect": 64, "strides": [1, 2, 2, 1]}
    w = {
        "basis": c["stft.forward_basis_buffer"][:, 0, :],
        "conv_w": [c[f"encoder.{l}.reparam_conv.weight"] for l in range(4)],
        "conv_b": [c[f"encoder.{l}.reparam_conv.bias"] for l in range(4)],
        "w_ih": c["decoder.rnn.weight_ih"], "w_hh": c["decoder.rnn.weight_hh"],
        "b_ih": c["decoder.rnn.bias_ih"], "b_hh": c["decoder.rnn.bias_hh"],
        "head_w": c["decoder.decoder.2.weight"].reshape(-1), "head_b": c["decoder.decoder.2.bias"][0],
    }
    return hp, w


# ---- the model ----

def conv1d(x, weight, bias, stride, padding):
    """x (in, T), weight (out, in, k): a plain strided convolution with zero padding."""
    c_in, steps = x.shape
    k = weight.shape[2]
    xp = np.zeros((c_in, steps + 2 * padding))
    xp[:, padding:padding + steps] = x
    n_out = (steps + 2 * padding - k) // stride + 1
    out = np.empty((weight.shape[0], n_out))
    for t in range(n_out):
        out[:, t] = np.tensordot(weight, xp[:, t * stride:t * stride + k], axes=([1, 2], [0, 1])) + bias
    return out


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def score(hp, w, audio):
    frame, n_fft = hp["frame"], hp["n_fft"]
    n_bins = w["basis"].shape[0] // 2
    hidden = w["w_hh"].shape[1]
    context = np.zeros(hp["context"])
    h = np.zeros(hidden)
    c = np.zeros(hidden)
    stages = {name: [] for name in STAGES}
    for f in range(len(audio) // frame):
        chunk = audio[f * frame:(f + 1) * frame].astype(np.float64)
        window = np.pad(np.concatenate([context, chunk]), (0, hp["reflect"]), mode="reflect")
        context = chunk[len(chunk) - hp["context"]:] if hp["context"] else context
        spectrum = conv1d(window[None, :], w["basis"][:, None, :], np.zeros(2 * n_bins), hp["hop"], 0)
        mag = np.sqrt(spectrum[:n_bins] ** 2 + spectrum[n_bins:] ** 2)  # (bins, steps)
        stages["fe.stft_mag"].append(mag.T)
        x = mag
        for l in range(4):
            x = np.maximum(conv1d(x, w["conv_w"][l], w["conv_b"][l], hp["strides"][l], 1), 0.0)
            stages[f"enc.{l}.out"].append(x.T)
        g = w["w_ih"] @ x[:, 0] + w["b_ih"] + w["w_hh"] @ h + w["b_hh"]
        i, fg, cell, o = np.split(g, 4)
        c = sigmoid(fg) * c + sigmoid(i) * np.tanh(cell)
        h = sigmoid(o) * np.tanh(c)
        stages["dec.lstm_h"].append(h.copy())
        stages["dec.lstm_c"].append(c.copy())
        stages["vad.probs"].append(sigmoid(w["head_w"] @ np.maximum(h, 0.0) + w["head_b"]))
    return {k: np.array(v) for k, v in stages.items()}


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    model, audio_path, out_dir = sys.argv[1:]
    hp, w = model_from_onnx(model) if model.endswith(".onnx") else model_from_gguf(model)
    audio = np.fromfile(audio_path, "<f4")
    os.makedirs(out_dir, exist_ok=True)
    for name, value in score(hp, w, audio).items():
        value.astype("<f4").tofile(os.path.join(out_dir, name + ".f32"))


if __name__ == "__main__":
    main()
