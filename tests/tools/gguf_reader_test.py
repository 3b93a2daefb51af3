"""The GGUF reader of the PyTorch peer and the small-model tools: keys and tensors as written, 8-bit
blocks widened correctly, the engine's own test model read whole, and damaged files refused with a
GgufError (never another exception). Needs NumPy only."""
import os
import struct
import sys
import tempfile
import unittest

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "small_model"))
import gguf_writer as g  # noqa: E402
from gguf_reader import GgufError, GgufReader, dequantize_q8_0  # noqa: E402

SMALL_MODEL = os.path.join(ROOT, "tests", "data", "small_model", "small.gguf")


def s(text):
    b = text.encode()
    return struct.pack("<Q", len(b)) + b


def raw_file(keys=b"", n_keys=0, infos=b"", n_tensors=0, data=b"", magic=b"GGUF", version=3):
    head = magic + struct.pack("<IQQ", version, n_tensors, n_keys) + keys + infos
    return head + b"\0" * ((-len(head)) % 32) + data


def info(name, ne, kind, offset):
    return s(name) + struct.pack("<I", len(ne)) + b"".join(struct.pack("<Q", n) for n in ne) + struct.pack("<IQ", kind, offset)


class ReaderTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name="m.gguf"):
        return os.path.join(self.tmp.name, name)

    def write_raw(self, data):
        with open(self.path(), "wb") as f:
            f.write(data)
        return self.path()

    def test_keys_and_tensors_read_back_as_written(self):
        rng = np.random.default_rng(3)
        out = g.GgufFile()
        out.key("a.u32", g.u32(4_000_000_000))
        out.key("a.i32", g.i32(-7))
        out.key("a.f32", g.f32(0.1))
        out.key("a.bool", g.boolean(False))
        out.key("a.text", g.string("żółw ▁x"))
        out.key("a.texts", g.strings(["", "b", "▁c"]))
        out.key("a.ints", g.i32s([1, -2, 3]))
        out.key("a.bytes", g.u8s([0, 255, 7]))
        f32 = rng.standard_normal((3, 5)).astype(np.float32)
        f16 = rng.standard_normal((2, 3, 4)).astype(np.float32)
        q8 = (rng.standard_normal((4, 64)) * np.array([[1e-3], [1.0], [50.0], [0.0]])).astype(np.float32)
        narrow = rng.standard_normal((2, 31)).astype(np.float32)
        out.tensor("t.f32", f32)
        out.tensor("t.f16", f16, g.T_F16)
        out.tensor("t.q8", q8, g.T_Q8_0)
        out.tensor("t.narrow", narrow, g.T_Q8_0)  # rows of 31 cannot be 8-bit blocks: stored as F16
        out.write(self.path())

        r = GgufReader(self.path())
        self.assertEqual(r.keys, {
            "a.u32": 4_000_000_000, "a.i32": -7, "a.f32": np.float32(0.1), "a.bool": False, "a.text": "żółw ▁x",
            "a.texts": ["", "b", "▁c"], "a.ints": [1, -2, 3], "a.bytes": bytes([0, 255, 7])})
        self.assertEqual(r.tensors["t.f32"].ne, (5, 3))
        np.testing.assert_array_equal(r.array("t.f32"), f32)
        np.testing.assert_array_equal(r.array("t.f16"), f16.astype(np.float16).astype(np.float32))
        self.assertEqual(r.tensors["t.narrow"].type_name, "F16")
        got = r.array("t.q8")
        self.assertEqual(got.shape, (4, 64))
        self.assertEqual(r.tensors["t.q8"].type_name, "Q8_0")
        # Each value within half a step of its block's scale (largest magnitude / 127), plus up to
        # 127 times the scale's own half-precision rounding (half an ulp; 2^-25 when subnormal).
        for row_got, row in zip(got.reshape(-1, 32), q8.reshape(-1, 32)):
            step = np.abs(row).max() / 127
            scale_error = max(step * 2.0 ** -11, 2.0 ** -25)
            self.assertLessEqual(np.abs(row_got - row).max(), step * 0.5 + 127 * scale_error)
        np.testing.assert_array_equal(got[3], 0.0)

    def test_q8_0_block_layout(self):
        # One block by hand: the f16 scale 0.5 first, then the 32 signed bytes.
        q = np.arange(-16, 16, dtype=np.int8)
        block = struct.pack("<e", 0.5) + q.tobytes()
        np.testing.assert_array_equal(dequantize_q8_0(block), q.astype(np.float32) * 0.5)
        data = block + struct.pack("<e", -2.0) + np.full(32, 127, np.int8).tobytes()
        path = self.write_raw(raw_file(infos=info("w", (32, 2), g.T_Q8_0, 0), n_tensors=1, data=data))
        got = GgufReader(path).array("w")
        np.testing.assert_array_equal(got[0], q * 0.5)
        np.testing.assert_array_equal(got[1], np.full(32, -254.0))

    def test_reads_the_engines_small_model(self):
        r = GgufReader(SMALL_MODEL)
        self.assertEqual(r.key("general.architecture"), "cohere_v2")
        k = "stt.cohere_v2."
        d, ff, vocab = r.key(k + "encoder.d_model"), r.key(k + "encoder.d_ff"), r.key(k + "decoder.vocab_size")
        self.assertEqual(len(r.key("tokenizer.ggml.tokens")), vocab)
        down = r.tensors["enc.blocks.0.ff1.down_proj.weight"]
        self.assertEqual((down.type_name, down.shape), ("Q8_0", (d, ff)))
        w = r.array("enc.blocks.0.ff1.down_proj.weight")
        self.assertTrue(np.isfinite(w).all())
        self.assertGreater(np.abs(w).max(), 0.0)
        self.assertEqual(r.array("dec.embed.token.weight").shape, (vocab, r.key(k + "decoder.d_model")))
        self.assertEqual(r.array("frontend.window").shape, (r.key("stt.frontend.win_length"),))

    def test_damaged_files_are_refused(self):
        good_key = s("k") + struct.pack("<I", g.U32) + struct.pack("<I", 1)
        q8_block = struct.pack("<e", 1.0) + bytes(32)
        cases = {
            "not GGUF": raw_file(magic=b"GGML"),
            "version 1": raw_file(version=1),
            "absurd key count": raw_file(n_keys=1 << 60),
            "absurd tensor count": raw_file(n_tensors=1 << 60),
            "key name longer than the file": raw_file(keys=struct.pack("<Q", 1 << 62) + b"k", n_keys=1),
            "unknown key kind": raw_file(keys=s("k") + struct.pack("<I", 99), n_keys=1),
            "array count beyond the file": raw_file(
                keys=s("k") + struct.pack("<IIQ", g.ARRAY, g.I32, 1 << 40), n_keys=1),
            "string array beyond the file": raw_file(
                keys=s("k") + struct.pack("<IIQ", g.ARRAY, g.STRING, 1 << 40), n_keys=1),
            "key twice": raw_file(keys=good_key * 2, n_keys=2),
            "name not UTF-8": raw_file(keys=struct.pack("<Q", 2) + b"\xff\xfe" + struct.pack("<II", g.U32, 1), n_keys=1),
            "rank 5": raw_file(infos=info("t", (1, 1, 1, 1, 1), g.T_F32, 0), n_tensors=1, data=bytes(32)),
            "rank 0": raw_file(infos=info("t", (), g.T_F32, 0), n_tensors=1),
            "data past the end": raw_file(infos=info("t", (64,), g.T_F32, 0), n_tensors=1, data=bytes(32)),
            "offset past the end": raw_file(infos=info("t", (1,), g.T_F32, 1 << 40), n_tensors=1, data=bytes(32)),
            "offset not aligned": raw_file(infos=info("t", (1,), g.T_F32, 4), n_tensors=1, data=bytes(64)),
            "extent product overflowing": raw_file(
                infos=info("t", (1 << 62, 1 << 62), g.T_F32, 0), n_tensors=1, data=bytes(32)),
            "8-bit rows not whole blocks": raw_file(infos=info("t", (33,), g.T_Q8_0, 0), n_tensors=1, data=q8_block * 2),
            "tensor twice": raw_file(infos=info("t", (1,), g.T_F32, 0) * 2, n_tensors=2, data=bytes(32)),
            "alignment not a power of two": raw_file(
                keys=s("general.alignment") + struct.pack("<II", g.U32, 24), n_keys=1),
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(GgufError):
                    GgufReader(self.write_raw(data))

    def test_unreadable_tensor_types_fail_on_use_only(self):
        path = self.write_raw(raw_file(infos=info("q4", (32,), 2, 0), n_tensors=1, data=bytes(32)))
        r = GgufReader(path)
        with self.assertRaisesRegex(GgufError, "q4 has type 2"):
            r.array("q4")
        with self.assertRaisesRegex(GgufError, "no tensor missing"):
            r.array("missing")
        with self.assertRaisesRegex(GgufError, "no key general.name"):
            r.key("general.name")

    def test_every_truncation_is_refused(self):
        out = g.GgufFile()
        out.key("a", g.strings(["x", "yz"]))
        out.key("b", g.f32(1.5))
        out.tensor("w", np.ones((2, 32), np.float32), g.T_Q8_0)
        out.tensor("v", np.ones(3, np.float32))
        out.write(self.path("whole.gguf"))
        with open(self.path("whole.gguf"), "rb") as f:
            whole = f.read()
        GgufReader(self.path("whole.gguf"))
        # The last tensor's bytes end 12 bytes into its 32-byte aligned slot.
        for n in range(len(whole) - 20):
            with self.subTest(bytes=n):
                with self.assertRaises(GgufError):
                    GgufReader(self.write_raw(whole[:n]))


if __name__ == "__main__":
    unittest.main()
