"""A small reader of GGUF version 2 and 3 files: typed keys, and F32, F16 or Q8_0 tensors as float32.

Every count and offset is checked against the file before it is used, so a damaged or hostile file
ends in a GgufError with the reason, never in a crash or a huge allocation.
"""
import os
import struct

import numpy as np

import gguf_writer as g

# Item sizes of the scalar kinds, and their struct formats.
_SCALARS = {
    g.U8: "<B", g.I8: "<b", g.U16: "<H", g.I16: "<h", g.U32: "<I", g.I32: "<i", g.F32: "<f",
    g.BOOL: "<?", g.U64: "<Q", g.I64: "<q", g.F64: "<d",
}
_NUMPY = {
    g.U8: "<u1", g.I8: "i1", g.U16: "<u2", g.I16: "<i2", g.U32: "<u4", g.I32: "<i4", g.F32: "<f4",
    g.BOOL: "?", g.U64: "<u8", g.I64: "<i8", g.F64: "<f8",
}
# Elements per block and bytes per block of the tensor types read here.
_BLOCKS = {g.T_F32: (1, 4), g.T_F16: (1, 2), g.T_Q8_0: (32, 34)}
_TYPE_NAMES = {g.T_F32: "F32", g.T_F16: "F16", g.T_Q8_0: "Q8_0"}
_MAX_DIMS = 4


class GgufError(ValueError):
    pass


class TensorInfo:
    def __init__(self, name, ne, kind, offset, nbytes):
        self.name, self.ne, self.kind, self.offset, self.nbytes = name, ne, kind, offset, nbytes

    @property
    def shape(self):
        """numpy order: the file's first extent last."""
        return tuple(reversed(self.ne))

    @property
    def type_name(self):
        return _TYPE_NAMES.get(self.kind, "type %d" % self.kind)


class _Cursor:
    def __init__(self, f, size):
        self.f, self.size, self.pos = f, size, 0

    def take(self, n, what):
        if n < 0 or n > self.size - self.pos:
            raise GgufError("%s at byte %d runs past the end of the file (%d bytes)" % (what, self.pos, self.size))
        data = self.f.read(n)
        if len(data) != n:
            raise GgufError("short read of %s at byte %d" % (what, self.pos))
        self.pos += n
        return data

    def scalar(self, kind, what):
        fmt = _SCALARS[kind]
        return struct.unpack(fmt, self.take(struct.calcsize(fmt), what))[0]

    def string(self, what):
        n = self.scalar(g.U64, what + " length")
        try:
            return self.take(n, what).decode("utf-8")
        except UnicodeDecodeError as e:
            raise GgufError("%s is not UTF-8: %s" % (what, e)) from None

    def value(self, kind, what):
        if kind == g.STRING:
            return self.string(what)
        if kind == g.ARRAY:
            item = self.scalar(g.U32, what + " item type")
            count = self.scalar(g.U64, what + " count")
            if item == g.STRING:
                # Each string needs at least its 8-byte length.
                if count > (self.size - self.pos) // 8:
                    raise GgufError("%s: %d strings cannot fit in the file" % (what, count))
                return [self.string(what) for _ in range(count)]
            if item in _NUMPY:
                width = struct.calcsize(_SCALARS[item])
                if count > (self.size - self.pos) // width:
                    raise GgufError("%s: %d items cannot fit in the file" % (what, count))
                a = np.frombuffer(self.take(count * width, what), dtype=_NUMPY[item])
                return bytes(a) if item == g.U8 else a.tolist()
            raise GgufError("%s: arrays of kind %d are not supported" % (what, item))
        if kind in _SCALARS:
            return self.scalar(kind, what)
        raise GgufError("%s has unknown kind %d" % (what, kind))


class GgufReader:
    def __init__(self, path):
        self.path = path
        self.keys = {}
        self.tensors = {}
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            c = _Cursor(f, size)
            if c.take(4, "magic") != b"GGUF":
                raise GgufError("%s is not a GGUF file" % path)
            version = c.scalar(g.U32, "version")
            if version not in (2, 3):
                raise GgufError("GGUF version %d is not supported" % version)
            n_tensors = c.scalar(g.U64, "tensor count")
            n_keys = c.scalar(g.U64, "key count")
            # A key takes at least 12 bytes and a tensor description at least 24.
            if n_keys > size // 12 or n_tensors > size // 24:
                raise GgufError("%d keys and %d tensors cannot fit in the file" % (n_keys, n_tensors))
            for i in range(n_keys):
                name = c.string("key %d name" % i)
                kind = c.scalar(g.U32, "key %s kind" % name)
                if name in self.keys:
                    raise GgufError("key %s appears twice" % name)
                self.keys[name] = c.value(kind, "key " + name)
            infos = []
            for i in range(n_tensors):
                name = c.string("tensor %d name" % i)
                n_dims = c.scalar(g.U32, "tensor %s rank" % name)
                if not 1 <= n_dims <= _MAX_DIMS:
                    raise GgufError("tensor %s has rank %d" % (name, n_dims))
                ne = tuple(c.scalar(g.U64, "tensor %s extent" % name) for _ in range(n_dims))
                kind = c.scalar(g.U32, "tensor %s type" % name)
                offset = c.scalar(g.U64, "tensor %s offset" % name)
                if name in self.tensors or any(t[0] == name for t in infos):
                    raise GgufError("tensor %s appears twice" % name)
                infos.append((name, ne, kind, offset))
            align = self.keys.get("general.alignment", g.ALIGN)
            if not isinstance(align, int) or align < 1 or align & (align - 1):
                raise GgufError("general.alignment %r is not a power of two" % (align,))
            start = (c.pos + align - 1) // align * align
        for name, ne, kind, offset in infos:
            count = 1
            for n in ne:
                count *= n
            if kind in _BLOCKS:
                per_block, block_bytes = _BLOCKS[kind]
                if ne[0] % per_block:
                    raise GgufError("tensor %s: first extent %d is not a multiple of %d" % (name, ne[0], per_block))
                nbytes = count // per_block * block_bytes
            else:
                nbytes = None  # described, but not readable here
            if offset % align or start + offset > size or (nbytes is not None and nbytes > size - start - offset):
                raise GgufError("tensor %s (offset %d) lies outside the file's data" % (name, offset))
            self.tensors[name] = TensorInfo(name, ne, kind, start + offset, nbytes)

    def key(self, name, default=KeyError):
        if name in self.keys:
            return self.keys[name]
        if default is KeyError:
            raise GgufError("the model file has no key %s" % name)
        return default

    def array(self, name):
        """The tensor's values as float32, in numpy order."""
        t = self.tensors.get(name)
        if t is None:
            raise GgufError("the model file has no tensor %s" % name)
        if t.nbytes is None:
            raise GgufError("tensor %s has %s elements, which this reader does not read" % (name, t.type_name))
        with open(self.path, "rb") as f:
            data = os.pread(f.fileno(), t.nbytes, t.offset)
        if len(data) != t.nbytes:
            raise GgufError("short read of tensor %s" % name)
        if t.kind == g.T_F32:
            a = np.frombuffer(data, dtype="<f4").copy()
        elif t.kind == g.T_F16:
            a = np.frombuffer(data, dtype="<f2").astype(np.float32)
        else:
            a = dequantize_q8_0(data)
        return a.reshape(t.shape)


def dequantize_q8_0(data):
    """Blocks of an f16 scale and 32 signed bytes: each value is the scale times its byte."""
    blocks = np.frombuffer(data, dtype=[("d", "<f2"), ("q", "i1", 32)])
    return (blocks["d"].astype(np.float32)[:, None] * blocks["q"].astype(np.float32)).reshape(-1)
