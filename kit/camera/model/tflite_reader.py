"""Reads a TensorFlow Lite model file: its tensors, their constant data, and its operators.

The file is a FlatBuffer with the TFLite schema. Only the parts a small convolutional model needs
are read: the first subgraph, tensor shapes, types and buffers, and the options of the operators
listed in BUILTIN below. Everything else is ignored. Every offset is checked against the file's
size, so a damaged file fails with ValueError rather than reading garbage.
"""

import struct

import numpy as np

# TFLite BuiltinOperator codes of the operators we know, with their names.
BUILTIN = {
    0: "ADD",
    1: "AVERAGE_POOL_2D",
    2: "CONCATENATION",
    3: "CONV_2D",
    4: "DEPTHWISE_CONV_2D",
    6: "DEQUANTIZE",
    14: "LOGISTIC",
    17: "MAX_POOL_2D",
    18: "MUL",
    19: "RELU",
    21: "RELU6",
    22: "RESHAPE",
    23: "RESIZE_BILINEAR",
    32: "CUSTOM",
    40: "MEAN",
    67: "TRANSPOSE_CONV",
    117: "HARD_SWISH",
}

# TensorType codes.
FLOAT32, FLOAT16, INT32 = 0, 1, 2
DTYPES = {FLOAT32: np.float32, FLOAT16: np.float16, INT32: np.int32}

# Padding and fused activations as the options tables store them.
PADDING = {0: "SAME", 1: "VALID"}
ACTIVATION = {0: None, 1: "RELU", 3: "RELU6"}


class Table:
    """One FlatBuffer table: fields are read by their index in the schema."""

    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vtable = pos - self._i32(pos)
        self._check(vtable, 4)
        vsize = struct.unpack_from("<H", buf, vtable)[0]
        self._check(vtable, vsize)
        self.fields = [struct.unpack_from("<H", buf, vtable + 4 + 2 * i)[0] for i in range((vsize - 4) // 2)]

    def _check(self, pos, size):
        if pos < 0 or pos + size > len(self.buf):
            raise ValueError("model file is damaged: offset %d out of range" % pos)

    def _i32(self, pos):
        self._check(pos, 4)
        return struct.unpack_from("<i", self.buf, pos)[0]

    def _field(self, index):
        if index >= len(self.fields) or self.fields[index] == 0:
            return None
        return self.pos + self.fields[index]

    def scalar(self, index, fmt, default=0):
        p = self._field(index)
        if p is None:
            return default
        self._check(p, struct.calcsize(fmt))
        return struct.unpack_from("<" + fmt, self.buf, p)[0]

    def _target(self, index):
        p = self._field(index)
        if p is None:
            return None
        self._check(p, 4)
        return p + struct.unpack_from("<I", self.buf, p)[0]

    def table(self, index):
        t = self._target(index)
        return None if t is None else Table(self.buf, t)

    def string(self, index):
        t = self._target(index)
        if t is None:
            return None
        n = struct.unpack_from("<I", self.buf, t)[0]
        self._check(t + 4, n)
        return bytes(self.buf[t + 4 : t + 4 + n]).decode("utf-8", "replace")

    def vector(self, index, fmt):
        """A vector of scalars as a list ('B' bytes come back as a bytes object)."""
        t = self._target(index)
        if t is None:
            return None
        n = struct.unpack_from("<I", self.buf, t)[0]
        size = struct.calcsize(fmt)
        self._check(t + 4, n * size)
        if fmt == "B":
            return bytes(self.buf[t + 4 : t + 4 + n])
        return list(struct.unpack_from("<%d%s" % (n, fmt), self.buf, t + 4))

    def tables(self, index):
        t = self._target(index)
        if t is None:
            return []
        n = struct.unpack_from("<I", self.buf, t)[0]
        self._check(t + 4, 4 * n)
        out = []
        for i in range(n):
            p = t + 4 + 4 * i
            out.append(Table(self.buf, p + struct.unpack_from("<I", self.buf, p)[0]))
        return out


class Tensor:
    def __init__(self, index, name, shape, dtype, data):
        self.index = index
        self.name = name
        self.shape = shape
        self.dtype = dtype
        self.data = data  # numpy array for constants, else None

    def __repr__(self):
        return "Tensor(%d %s %s %s%s)" % (
            self.index, self.name, self.shape, self.dtype.__name__, " const" if self.data is not None else "")


class Operator:
    def __init__(self, kind, inputs, outputs, options):
        self.kind = kind  # BUILTIN name, or the custom code for CUSTOM
        self.inputs = inputs
        self.outputs = outputs
        self.options = options

    def __repr__(self):
        return "%s(%s -> %s %s)" % (self.kind, self.inputs, self.outputs, self.options)


class Model:
    def __init__(self, tensors, operators, inputs, outputs):
        self.tensors = tensors
        self.operators = operators
        self.inputs = inputs
        self.outputs = outputs


def _options(kind, op):
    """The options of one operator as a dict (operator table field 4 is the options union)."""
    o = op.table(4)
    get = (lambda i, f, d=0: o.scalar(i, f, d)) if o is not None else (lambda i, f, d=0: d)
    if kind == "CONV_2D":
        return {"padding": PADDING[get(0, "b")], "stride": (get(2, "i"), get(1, "i")),
                "activation": ACTIVATION[get(3, "b")], "dilation": (get(5, "i", 1), get(4, "i", 1))}
    if kind == "DEPTHWISE_CONV_2D":
        return {"padding": PADDING[get(0, "b")], "stride": (get(2, "i"), get(1, "i")),
                "multiplier": get(3, "i"), "activation": ACTIVATION[get(4, "b")],
                "dilation": (get(6, "i", 1), get(5, "i", 1))}
    if kind in ("AVERAGE_POOL_2D", "MAX_POOL_2D"):
        return {"padding": PADDING[get(0, "b")], "stride": (get(2, "i"), get(1, "i")),
                "filter": (get(4, "i"), get(3, "i")), "activation": ACTIVATION[get(5, "b")]}
    if kind in ("ADD", "MUL"):
        return {"activation": ACTIVATION[get(0, "b")]}
    if kind == "CONCATENATION":
        return {"axis": get(0, "i"), "activation": ACTIVATION[get(1, "b")]}
    if kind == "RESIZE_BILINEAR":
        return {"align_corners": bool(get(2, "B")), "half_pixel_centers": bool(get(3, "B"))}
    if kind == "MEAN":
        return {"keep_dims": bool(get(0, "B"))}
    if kind == "TRANSPOSE_CONV":
        return {"padding": PADDING[get(0, "b")], "stride": (get(2, "i"), get(1, "i"))}
    if kind == "Convolution2DTransposeBias":
        # MediaPipe's custom operator keeps a raw TfLiteTransposeConvParams in its custom options:
        # padding (1 same, 2 valid), stride width, stride height, as 32-bit integers.
        raw = op.vector(5, "B") or b""
        if len(raw) < 12:
            raise ValueError("Convolution2DTransposeBias without its parameters")
        padding, sw, sh = struct.unpack_from("<iii", raw, 0)
        return {"padding": {1: "SAME", 2: "VALID"}[padding], "stride": (sh, sw)}
    return {}


def read(path):
    """Reads the model at `path`. Raises ValueError for a file that is not a model we can read."""
    with open(path, "rb") as f:
        buf = f.read()
    if len(buf) < 8 or buf[4:8] != b"TFL3":
        raise ValueError("%s is not a TensorFlow Lite model" % path)
    root = Table(buf, struct.unpack_from("<I", buf, 0)[0])
    codes = []
    for oc in root.tables(1):
        code = max(oc.scalar(0, "b"), oc.scalar(3, "i"))
        codes.append(oc.string(1) if code == 32 else BUILTIN.get(code, "BUILTIN_%d" % code))
    buffers = [b.vector(0, "B") for b in root.tables(4)]
    subgraphs = root.tables(2)
    if len(subgraphs) != 1:
        raise ValueError("expected one subgraph, found %d" % len(subgraphs))
    sg = subgraphs[0]

    tensors = []
    for i, t in enumerate(sg.tables(0)):
        shape = t.vector(0, "i") or []
        ttype = t.scalar(1, "b")
        if ttype not in DTYPES:
            raise ValueError("tensor %d has unsupported type %d" % (i, ttype))
        dtype = DTYPES[ttype]
        if t.table(4) is not None and t.table(4).vector(1, "f"):
            raise ValueError("tensor %d is quantised; only float models are supported" % i)
        data = None
        bi = t.scalar(2, "I")
        if 0 < bi < len(buffers) and buffers[bi]:
            raw = buffers[bi]
            count = int(np.prod(shape)) if shape else 1
            if len(raw) != count * np.dtype(dtype).itemsize:
                raise ValueError("tensor %d: buffer holds %d bytes, shape needs %d" % (
                    i, len(raw), count * np.dtype(dtype).itemsize))
            data = np.frombuffer(raw, dtype=dtype).reshape(shape).copy()
        tensors.append(Tensor(i, t.string(3), list(shape), dtype, data))

    operators = []
    for op in sg.tables(3):
        idx = op.scalar(0, "I")
        if idx >= len(codes):
            raise ValueError("operator code %d out of range" % idx)
        kind = codes[idx]
        operators.append(Operator(kind, op.vector(1, "i") or [], op.vector(2, "i") or [], _options(kind, op)))
    return Model(tensors, operators, sg.vector(1, "i"), sg.vector(2, "i"))


if __name__ == "__main__":
    import collections
    import sys

    m = read(sys.argv[1])
    print("inputs", [m.tensors[i] for i in m.inputs])
    print("outputs", [m.tensors[i] for i in m.outputs])
    print(collections.Counter(op.kind for op in m.operators))
    for op in m.operators:
        print(op, [m.tensors[i].shape for i in op.inputs], [m.tensors[i].shape for i in op.outputs])
