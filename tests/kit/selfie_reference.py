#!/usr/bin/env python3
"""Evaluates the TensorFlow Lite selfie-segmentation graph with numpy, operator by operator, as
TFLite's reference kernels define them (NHWC, TFLite's own SAME padding, half-pixel bilinear
resizing with edge clamping). It shares nothing with the ONNX converter but the file reader, so a
conversion mistake (a weight layout, a padding, a resize mode) shows as a difference.

    selfie_reference.py MODEL.tflite INPUT.f32 OUTPUT.f32

INPUT holds 256 x 256 x 3 float32 values (RGB in 0..1, rows top to bottom); OUTPUT receives
256 x 256 float32 probabilities.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "kit", "camera", "model"))
import tflite_reader  # noqa: E402


def same_padding(size, k, s, d=1):
    out = (size + s - 1) // s
    total = max((out - 1) * s + (k - 1) * d + 1 - size, 0)
    return out, total // 2, total - total // 2


def pad_input(x, padding, kernel, stride, dilation):
    if padding == "VALID":
        oh = (x.shape[1] - (kernel[0] - 1) * dilation[0] - 1) // stride[0] + 1
        ow = (x.shape[2] - (kernel[1] - 1) * dilation[1] - 1) // stride[1] + 1
        return x, oh, ow
    oh, t, b = same_padding(x.shape[1], kernel[0], stride[0], dilation[0])
    ow, left, r = same_padding(x.shape[2], kernel[1], stride[1], dilation[1])
    return np.pad(x, ((0, 0), (t, b), (left, r), (0, 0))), oh, ow


def patches(xp, oh, ow, stride, dilation, kernel):
    """Yields (ky, kx, the input samples under that kernel tap for every output pixel)."""
    for ky in range(kernel[0]):
        for kx in range(kernel[1]):
            y0, x0 = ky * dilation[0], kx * dilation[1]
            yield ky, kx, xp[:, y0 : y0 + stride[0] * (oh - 1) + 1 : stride[0], x0 : x0 + stride[1] * (ow - 1) + 1 : stride[1], :]


def activation(kind, x):
    if kind is None:
        return x
    if kind == "RELU":
        return np.maximum(x, 0)
    if kind == "RELU6":
        return np.clip(x, 0, 6)
    raise ValueError(kind)


def conv(x, w, b, o):
    # w: O, KH, KW, I
    xp, oh, ow = pad_input(x, o["padding"], w.shape[1:3], o["stride"], o["dilation"])
    out = np.zeros((x.shape[0], oh, ow, w.shape[0]), np.float64)
    for ky, kx, p in patches(xp, oh, ow, o["stride"], o["dilation"], w.shape[1:3]):
        out += p.astype(np.float64) @ w[:, ky, kx, :].T.astype(np.float64)
    return activation(o["activation"], out + b)


def depthwise(x, w, b, o):
    # w: 1, KH, KW, C * multiplier
    if o["multiplier"] != 1:
        x = np.repeat(x, o["multiplier"], axis=3)
    xp, oh, ow = pad_input(x, o["padding"], w.shape[1:3], o["stride"], o["dilation"])
    out = np.zeros((x.shape[0], oh, ow, w.shape[3]), np.float64)
    for ky, kx, p in patches(xp, oh, ow, o["stride"], o["dilation"], w.shape[1:3]):
        out += p * w[0, ky, kx, :]
    return activation(o["activation"], out + b)


def transpose_conv(x, w, b, o, out_shape):
    # w: O, KH, KW, I. Each input pixel spreads its kernel over the output at stride steps.
    n, h, wd, _ = x.shape
    sh, sw = o["stride"]
    kh, kw = w.shape[1:3]
    full = np.zeros((n, (h - 1) * sh + kh, (wd - 1) * sw + kw, w.shape[0]), np.float64)
    for ky in range(kh):
        for kx in range(kw):
            full[:, ky : ky + sh * (h - 1) + 1 : sh, kx : kx + sw * (wd - 1) + 1 : sw, :] += x @ w[:, ky, kx, :].T
    oh, ow = out_shape[1], out_shape[2]
    top = max(full.shape[1] - oh, 0) // 2 if o["padding"] == "SAME" else 0
    left = max(full.shape[2] - ow, 0) // 2 if o["padding"] == "SAME" else 0
    return full[:, top : top + oh, left : left + ow, :] + b


def resize_bilinear(x, size, o):
    oh, ow = int(size[0]), int(size[1])
    n, h, w, c = x.shape

    def axis(out, inp):
        scale = inp / out
        if o["align_corners"] and out > 1:
            scale = (inp - 1) / (out - 1)
        v = np.arange(out, dtype=np.float64)
        v = (v + 0.5) * scale - 0.5 if o["half_pixel_centers"] else v * scale
        lo = np.maximum(np.floor(v), 0).astype(int)
        hi = np.minimum(np.ceil(v), inp - 1).astype(int)
        return v - lo, lo, hi

    fy, y0, y1 = axis(oh, h)
    fx, x0, x1 = axis(ow, w)
    fy = fy[None, :, None, None]
    fx = fx[None, None, :, None]
    top = x[:, y0][:, :, x0] * (1 - fx) + x[:, y0][:, :, x1] * fx
    bottom = x[:, y1][:, :, x0] * (1 - fx) + x[:, y1][:, :, x1] * fx
    return top * (1 - fy) + bottom * fy


def evaluate(model, image):
    values = {model.inputs[0]: image[None].astype(np.float64)}

    def get(i):
        if i in values:
            return values[i]
        t = model.tensors[i]
        if t.data is None:
            raise ValueError("tensor %d used before it was computed" % i)
        return t.data.astype(np.float64)

    for op in model.operators:
        a = [get(i) for i in op.inputs]
        o = op.options
        k = op.kind
        if k == "DEQUANTIZE":
            r = a[0]
        elif k == "CONV_2D":
            r = conv(a[0], a[1], a[2], o)
        elif k == "DEPTHWISE_CONV_2D":
            r = depthwise(a[0], a[1], a[2], o)
        elif k == "Convolution2DTransposeBias":
            r = transpose_conv(a[0], a[1], a[2], o, model.tensors[op.outputs[0]].shape)
        elif k == "HARD_SWISH":
            r = a[0] * np.clip(a[0] + 3, 0, 6) / 6
        elif k == "RELU":
            r = np.maximum(a[0], 0)
        elif k == "LOGISTIC":
            r = 0.5 * (1 + np.tanh(a[0] / 2))  # the logistic function, without overflow
        elif k == "ADD":
            r = activation(o["activation"], a[0] + a[1])
        elif k == "MUL":
            r = activation(o["activation"], a[0] * a[1])
        elif k == "AVERAGE_POOL_2D":
            fh, fw = o["filter"]
            sh, sw = o["stride"]
            if o["padding"] != "VALID":
                raise ValueError("SAME average pooling is not needed by this model")
            oh = (a[0].shape[1] - fh) // sh + 1
            ow = (a[0].shape[2] - fw) // sw + 1
            r = np.stack([np.stack([a[0][:, y * sh : y * sh + fh, x * sw : x * sw + fw, :].mean(axis=(1, 2))
                                    for x in range(ow)], axis=1) for y in range(oh)], axis=1)
            r = activation(o["activation"], r)
        elif k == "RESIZE_BILINEAR":
            r = resize_bilinear(a[0], model.tensors[op.inputs[1]].data, o)
        else:
            raise ValueError("no reference for operator %s" % k)
        expected = model.tensors[op.outputs[0]].shape
        if list(r.shape) != list(expected):
            raise ValueError("%s gave shape %s, the model says %s" % (k, list(r.shape), expected))
        values[op.outputs[0]] = r
    return values[model.outputs[0]]


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    model = tflite_reader.read(argv[1])
    image = np.fromfile(argv[2], dtype=np.float32).reshape(256, 256, 3)
    out = evaluate(model, image)
    out.astype(np.float32).reshape(256, 256).tofile(argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
