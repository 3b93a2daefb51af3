#!/usr/bin/python3
"""Converts a Silero voice-activity ONNX file (v5.1.2 or v6.2) into the silero_vad model files.

Takes the fifteen weight constants of the 16 kHz branch (PyTorch names and layouts, LSTM gates in
the order i, f, g, o), checks their shapes, and writes the GGUF form (through gguf_from_manifest,
ggml's own writer) and, on request, the Silero .bin form of the same weights.

    silero_vad_convert.py --onnx silero_vad.onnx --version 6.2.0 --writer gguf_from_manifest \
        --gguf silero_vad.gguf [--bin silero_vad.bin]
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import numpy_helper

SAMPLE_RATE = 16000
FRAME_SAMPLES = 512
CONTEXT_SAMPLES = 64
REFLECT_PAD = 64

# PyTorch name, model tensor name, shape in the ONNX file.
CONSTANTS = [
    ("encoder.0.reparam_conv.weight", "enc.0.conv.weight", (128, 129, 3)),
    ("encoder.0.reparam_conv.bias", "enc.0.conv.bias", (128,)),
    ("encoder.1.reparam_conv.weight", "enc.1.conv.weight", (64, 128, 3)),
    ("encoder.1.reparam_conv.bias", "enc.1.conv.bias", (64,)),
    ("encoder.2.reparam_conv.weight", "enc.2.conv.weight", (64, 64, 3)),
    ("encoder.2.reparam_conv.bias", "enc.2.conv.bias", (64,)),
    ("encoder.3.reparam_conv.weight", "enc.3.conv.weight", (128, 64, 3)),
    ("encoder.3.reparam_conv.bias", "enc.3.conv.bias", (128,)),
    ("decoder.rnn.weight_ih", "lstm.weight_ih", (512, 128)),
    ("decoder.rnn.weight_hh", "lstm.weight_hh", (512, 128)),
    ("decoder.rnn.bias_ih", "lstm.bias_ih", (512,)),
    ("decoder.rnn.bias_hh", "lstm.bias_hh", (512,)),
    ("decoder.decoder.2.weight", "head.weight", (1, 128, 1)),
    ("decoder.decoder.2.bias", "head.bias", (1,)),
    ("stft.forward_basis_buffer", "frontend.stft_basis", (258, 1, 256)),
]

# The model's extents, slowest first (the reverse of ggml's order): the head's convolution of
# kernel 1 becomes a vector and the basis loses its single input channel.
MODEL_SHAPES = {
    "head.weight": (128,),
    "frontend.stft_basis": (258, 256),
}

VERSIONS = {"6.2.0": "silero-vad-v6.2", "5.1.2": "silero-vad-v5.1.2"}


def sixteen_khz_branch(graph):
    """The subgraph the model runs for a 16 kHz input."""
    constants = {}
    for node in graph.node:
        if node.op_type == "Constant":
            constants[node.output[0]] = numpy_helper.to_array(node.attribute[0].t)
    for node in graph.node:
        if node.op_type != "If":
            continue
        condition = next(n for n in graph.node if node.input[0] in n.output)
        rate = [constants[i] for i in condition.input if i in constants]
        if condition.op_type != "Equal" or len(rate) != 1 or int(rate[0]) != SAMPLE_RATE:
            continue
        return next(a.g for a in node.attribute if a.name == "then_branch")
    sys.exit("no 16 kHz branch in the ONNX graph")


def branch_constants(branch):
    found = {}
    for node in branch.node:
        if node.op_type != "Constant":
            continue
        name = node.output[0].split("__")[-1]
        found[name] = numpy_helper.to_array(node.attribute[0].t)
    return found


def conv_strides(branch):
    """Strides of the STFT convolution and of the four encoder convolutions, by weight name."""
    strides = {}
    for node in branch.node:
        if node.op_type != "Conv":
            continue
        weight = node.input[1].split("__")[-1]
        stride = next(a.ints[0] for a in node.attribute if a.name == "strides")
        strides[weight] = stride
    return strides


def read_weights(onnx_path):
    branch = sixteen_khz_branch(onnx.load(onnx_path).graph)
    found = branch_constants(branch)
    weights = {}
    for torch_name, name, shape in CONSTANTS:
        if torch_name not in found:
            sys.exit(f"constant {torch_name} missing")
        value = np.asarray(found[torch_name], dtype=np.float32)
        if value.shape != shape:
            sys.exit(f"constant {torch_name} has shape {value.shape}, expected {shape}")
        if not np.all(np.isfinite(value)):
            sys.exit(f"constant {torch_name} holds a value that is not finite")
        weights[name] = value
    strides = conv_strides(branch)
    hop = strides.get("stft.forward_basis_buffer")
    encoder_strides = [strides.get(f"encoder.{l}.reparam_conv.weight") for l in range(4)]
    if hop is None or None in encoder_strides:
        sys.exit("convolution strides not found")
    return weights, hop, encoder_strides


def model_array(name, value):
    return np.ascontiguousarray(value.reshape(MODEL_SHAPES.get(name, value.shape)), dtype="<f4")


def write_gguf(path, writer, version, weights, hop, encoder_strides):
    channels = [weights["enc.0.conv.weight"].shape[1]] + [weights[f"enc.{l}.conv.weight"].shape[0] for l in range(4)]
    lines = [
        "str general.architecture silero_vad",
        f"str general.version {version}",
        "str general.license MIT",
        f"str stt.variant {VERSIONS[version]}",
        f"u32 stt.frontend.sample_rate {SAMPLE_RATE}",
        f"u32 stt.frontend.n_fft {weights['frontend.stft_basis'].shape[2]}",
        f"u32 stt.frontend.hop_length {hop}",
        f"u32 stt.vad.frame_samples {FRAME_SAMPLES}",
        f"u32 stt.silero_vad.context_samples {CONTEXT_SAMPLES}",
        f"u32 stt.silero_vad.reflect_pad {REFLECT_PAD}",
        f"u32 stt.silero_vad.lstm_hidden {weights['lstm.weight_hh'].shape[1]}",
        "i32s stt.silero_vad.encoder_channels " + " ".join(str(c) for c in channels),
        "i32s stt.silero_vad.encoder_strides " + " ".join(str(s) for s in encoder_strides),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        data_path = os.path.join(tmp, "data.f32")
        with open(data_path, "wb") as data:
            for _, name, _ in CONSTANTS:
                array = model_array(name, weights[name])
                lines.append(f"f32 {name} " + " ".join(str(e) for e in reversed(array.shape)))
                data.write(array.tobytes())
        manifest = os.path.join(tmp, "manifest.txt")
        with open(manifest, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run([writer, manifest, data_path, path], check=True)


def write_bin(path, version, weights):
    """The Silero .bin form: header, fixed hyper-parameters, one record per constant."""
    fixed = [512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1]
    out = bytearray()
    out += struct.pack("<II", 0x67676D6C, 10) + b"silero-16k"
    out += struct.pack("<3I", *[int(v) for v in version.split(".")])
    out += struct.pack("<19I", *fixed)
    for torch_name, name, shape in CONSTANTS:
        value = np.ascontiguousarray(weights[name], dtype="<f4")
        dims = [] if name == "head.bias" else list(reversed(shape))
        if name == "head.weight":
            dims = [128]
        record = ("_model." + torch_name).encode()
        out += struct.pack("<III", len(dims), len(record), 0)
        out += struct.pack(f"<{len(dims)}I", *dims) + record + value.tobytes()
    with open(path, "wb") as f:
        f.write(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--onnx", required=True)
    parser.add_argument("--version", required=True, choices=sorted(VERSIONS))
    parser.add_argument("--writer", required=True, help="the gguf_from_manifest program")
    parser.add_argument("--gguf", required=True)
    parser.add_argument("--bin")
    args = parser.parse_args()
    weights, hop, encoder_strides = read_weights(args.onnx)
    write_gguf(args.gguf, args.writer, args.version, weights, hop, encoder_strides)
    if args.bin:
        write_bin(args.bin, args.version, weights)


if __name__ == "__main__":
    main()
