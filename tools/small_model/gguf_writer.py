"""A small writer of GGUF version 3 files: typed keys, and F32, F16 or Q8_0 tensors."""
import struct

import numpy as np

U8, I8, U16, I16, U32, I32, F32, BOOL, STRING, ARRAY, U64, I64, F64 = range(13)
T_F32, T_F16, T_Q8_0 = 0, 1, 8
ALIGN = 32


def _str(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


class Value:
    def __init__(self, kind, value, item=None):
        self.kind, self.value, self.item = kind, value, item


def u32(v): return Value(U32, int(v))
def i32(v): return Value(I32, int(v))
def f32(v): return Value(F32, float(v))
def boolean(v): return Value(BOOL, bool(v))
def string(v): return Value(STRING, str(v))
def strings(v): return Value(ARRAY, list(v), STRING)
def i32s(v): return Value(ARRAY, [int(x) for x in v], I32)
def u8s(v): return Value(ARRAY, bytes(v), U8)


_SCALAR = {U32: "<I", I32: "<i", F32: "<f", BOOL: "<?", U8: "<B"}


def _payload(kind, value, item):
    if kind == STRING:
        return _str(value)
    if kind == ARRAY:
        out = struct.pack("<IQ", item, len(value))
        if item == STRING:
            return out + b"".join(_str(s) for s in value)
        if item == U8:
            return out + bytes(value)
        return out + b"".join(struct.pack(_SCALAR[item], x) for x in value)
    return struct.pack(_SCALAR[kind], value)


def quantize_q8_0(a):
    """Rows of 32 values: an f16 scale (largest magnitude / 127) and 32 signed bytes."""
    flat = a.astype(np.float32).reshape(-1, 32)
    amax = np.abs(flat).max(axis=1)
    d = amax / 127.0
    inv = np.where(d > 0, 1.0 / np.where(d > 0, d, 1), 0.0)
    q = np.clip(np.round(flat * inv[:, None]), -127, 127).astype(np.int8)
    out = np.empty(flat.shape[0], dtype=[("d", "<f2"), ("q", "i1", 32)])
    out["d"] = d.astype(np.float16)
    out["q"] = q
    return out.tobytes()


class GgufFile:
    def __init__(self):
        self.keys = []
        self.tensors = []

    def key(self, name, value):
        self.keys.append((name, value))

    def tensor(self, name, array, kind=T_F32):
        """array in row-major numpy order: the last axis is the file's first dimension."""
        a = np.ascontiguousarray(array, dtype=np.float32)
        if kind == T_Q8_0 and a.shape[-1] % 32 != 0:
            kind = T_F16
        if kind == T_F32:
            data = a.tobytes()
        elif kind == T_F16:
            data = a.astype(np.float16).tobytes()
        else:
            data = quantize_q8_0(a)
        self.tensors.append((name, tuple(reversed(a.shape)), kind, data))

    def write(self, path):
        head = b"GGUF" + struct.pack("<IQQ", 3, len(self.tensors), len(self.keys))
        for name, v in self.keys:
            head += _str(name) + struct.pack("<I", v.kind) + _payload(v.kind, v.value, v.item)
        offset = 0
        infos = b""
        for name, ne, kind, data in self.tensors:
            infos += _str(name) + struct.pack("<I", len(ne)) + b"".join(struct.pack("<Q", n) for n in ne)
            infos += struct.pack("<IQ", kind, offset)
            offset += (len(data) + ALIGN - 1) // ALIGN * ALIGN
        head += infos
        head += b"\0" * ((-len(head)) % ALIGN)
        with open(path, "wb") as f:
            f.write(head)
            for _, _, _, data in self.tensors:
                f.write(data)
                f.write(b"\0" * ((-len(data)) % ALIGN))
