#!/usr/bin/env python3
"""Converts the selfie-segmentation TensorFlow Lite model into an ONNX model for OpenCV's dnn.

    tflite_to_onnx.py MODEL.tflite OUT.onnx

The TFLite graph works in NHWC; the ONNX graph works in NCHW, so weights are laid out again and
the input becomes [1, 3, 256, 256] (RGB in 0..1) and the output [1, 1, 256, 256] (the person's
probability). Half-precision weights are widened to float32 here, so the ONNX graph holds only
float32 constants and no Dequantize nodes. Only the operator kinds this model uses are handled;
any other stops the conversion with an error naming it.

The graph is checked as standard ONNX and then written the way OpenCV 4.6 runs it fastest, the
same functions in other operators:
- its HardSwish layer works one element at a time (1.5 of the model's 7.7 ms went to the first
  one), so each HardSwish becomes x · clip(x + 3, 0, 6) · 1/6, which OpenCV runs as vectorised
  layers partly folded into the convolution before. The Clip carries min and max as attributes,
  the only form OpenCV 4.6 reads (standard ONNX since opset 11 has them as inputs);
- its depthwise convolution has a fast path for 3 × 3 kernels only, so each 5 × 5 one of stride 1
  becomes the sum of four 3 × 3 ones over the kernel's corners (each tap in one of them), padded
  so that each reads its corner's part of the input: 0.8 ms less.
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import tflite_reader

OPSET = 14  # HardSwish


class Converter:
    def __init__(self, model):
        self.model = model
        self.nodes = []
        self.initializers = []
        self.constants = {}  # tensor index -> float32 numpy array (dequantised weights)
        self.counter = 0

    def name(self, index):
        return "t%d" % index

    def fresh(self, hint):
        self.counter += 1
        return "%s_%d" % (hint, self.counter)

    def constant(self, index):
        if index in self.constants:
            return self.constants[index]
        data = self.model.tensors[index].data
        if data is None:
            raise ValueError("tensor %d (%s) should be a constant" % (index, self.model.tensors[index].name))
        return data

    def initializer(self, array, hint):
        name = self.fresh(hint)
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def node(self, op, inputs, outputs, **attrs):
        self.nodes.append(helper.make_node(op, inputs, outputs, name=self.fresh(op), **attrs))

    def target(self, op, hint):
        """Where an operator's own result goes: its output, or a scratch name when a fused
        activation follows."""
        return self.name(op.outputs[0]) if op.options.get("activation") is None else self.fresh(hint)

    def activation(self, kind, src, dst):
        if kind is None:
            return
        if kind == "RELU":
            self.node("Relu", [src], [dst])
        elif kind == "RELU6":
            self.node("Clip", [src, self.initializer(np.float32(0), "lo"), self.initializer(np.float32(6), "hi")], [dst])
        else:
            raise ValueError("unsupported fused activation %s" % kind)

    def same_pads(self, in_hw, kernel, stride, dilation=(1, 1)):
        """TFLite's SAME padding: the extra row or column of an odd total goes at the end."""
        pads_begin, pads_end = [], []
        for size, k, s, d in zip(in_hw, kernel, stride, dilation):
            out = (size + s - 1) // s
            total = max((out - 1) * s + (k - 1) * d + 1 - size, 0)
            pads_begin.append(total // 2)
            pads_end.append(total - total // 2)
        return pads_begin + pads_end

    def shape_hw(self, index):
        shape = self.model.tensors[index].shape
        return shape[1], shape[2]

    def convert(self):
        for op in self.model.operators:
            getattr(self, "op_" + op.kind, self.unsupported)(op)
        inputs = [helper.make_tensor_value_info(self.name(i), TensorProto.FLOAT, self.nchw(i)) for i in self.model.inputs]
        outputs = [helper.make_tensor_value_info(self.name(i), TensorProto.FLOAT, self.nchw(i)) for i in self.model.outputs]
        graph = helper.make_graph(self.nodes, "selfie_segmentation", inputs, outputs, self.initializers)
        onnx_model = helper.make_model(graph, producer_name="tamsel tflite_to_onnx",
                                       opset_imports=[helper.make_opsetid("", OPSET)])
        onnx.checker.check_model(onnx_model)
        return onnx_model

    def nchw(self, index):
        n, h, w, c = self.model.tensors[index].shape
        return [n, c, h, w]

    def unsupported(self, op):
        raise ValueError("operator %s is not supported by this converter" % op.kind)

    def op_DEQUANTIZE(self, op):
        src = self.model.tensors[op.inputs[0]]
        if src.data is None or src.dtype != np.float16:
            raise ValueError("DEQUANTIZE of a non-constant or non-float16 tensor %d" % src.index)
        self.constants[op.outputs[0]] = src.data.astype(np.float32)

    def op_CONV_2D(self, op):
        x, w, b = op.inputs
        weights = self.constant(w)  # O, H, W, I
        kernel = weights.shape[1:3]
        o = op.options
        pads = self.same_pads(self.shape_hw(x), kernel, o["stride"], o["dilation"]) if o["padding"] == "SAME" else [0, 0, 0, 0]
        out = self.target(op, "conv")
        self.node("Conv", [self.name(x), self.initializer(weights.transpose(0, 3, 1, 2), "w"),
                           self.initializer(self.constant(b), "b")], [out],
                  kernel_shape=list(kernel), strides=list(o["stride"]), pads=pads, dilations=list(o["dilation"]))
        self.activation(o["activation"], out, self.name(op.outputs[0]))

    def op_DEPTHWISE_CONV_2D(self, op):
        x, w, b = op.inputs
        weights = self.constant(w)  # 1, H, W, C * multiplier
        channels = self.model.tensors[x].shape[3]
        kernel = weights.shape[1:3]
        o = op.options
        pads = self.same_pads(self.shape_hw(x), kernel, o["stride"], o["dilation"]) if o["padding"] == "SAME" else [0, 0, 0, 0]
        out = self.target(op, "dwconv")
        self.node("Conv", [self.name(x), self.initializer(weights.transpose(3, 0, 1, 2), "w"),
                           self.initializer(self.constant(b), "b")], [out],
                  kernel_shape=list(kernel), strides=list(o["stride"]), pads=pads, dilations=list(o["dilation"]),
                  group=channels)
        self.activation(o["activation"], out, self.name(op.outputs[0]))

    def op_Convolution2DTransposeBias(self, op):
        x, w, b = op.inputs
        weights = self.constant(w)  # O, H, W, I
        kernel = weights.shape[1:3]
        o = op.options
        in_hw = self.shape_hw(x)
        out_hw = self.shape_hw(op.outputs[0])
        pads = [0, 0, 0, 0]
        if o["padding"] == "SAME":
            totals = [max((i - 1) * s + k - n, 0) for i, s, k, n in zip(in_hw, o["stride"], kernel, out_hw)]
            pads = [t // 2 for t in totals] + [t - t // 2 for t in totals]
        self.node("ConvTranspose", [self.name(x), self.initializer(weights.transpose(3, 0, 1, 2), "w"),
                                    self.initializer(self.constant(b), "b")], [self.name(op.outputs[0])],
                  kernel_shape=list(kernel), strides=list(o["stride"]), pads=pads)

    def op_HARD_SWISH(self, op):
        self.node("HardSwish", [self.name(op.inputs[0])], [self.name(op.outputs[0])])

    def op_RELU(self, op):
        self.node("Relu", [self.name(op.inputs[0])], [self.name(op.outputs[0])])

    def op_LOGISTIC(self, op):
        self.node("Sigmoid", [self.name(op.inputs[0])], [self.name(op.outputs[0])])

    def binary(self, onnx_op, op):
        a, b = op.inputs
        for i in (a, b):
            if self.model.tensors[i].data is not None or i in self.constants:
                raise ValueError("%s with a constant operand is not supported" % op.kind)
        out = self.target(op, onnx_op.lower())
        self.node(onnx_op, [self.name(a), self.name(b)], [out])
        self.activation(op.options["activation"], out, self.name(op.outputs[0]))

    def op_ADD(self, op):
        self.binary("Add", op)

    def op_MUL(self, op):
        self.binary("Mul", op)

    def op_AVERAGE_POOL_2D(self, op):
        o = op.options
        if tuple(o["filter"]) != tuple(self.shape_hw(op.inputs[0])) or o["padding"] != "VALID":
            raise ValueError("only global average pooling is supported")
        out = self.target(op, "pool")
        self.node("GlobalAveragePool", [self.name(op.inputs[0])], [out])
        self.activation(o["activation"], out, self.name(op.outputs[0]))

    def op_RESIZE_BILINEAR(self, op):
        x, size = op.inputs
        o = op.options
        h, w = [int(v) for v in self.constant(size)]
        n, c = self.model.tensors[x].shape[0], self.model.tensors[x].shape[3]
        mode = "align_corners" if o["align_corners"] else ("half_pixel" if o["half_pixel_centers"] else "asymmetric")
        self.node("Resize", [self.name(x), "", "", self.initializer(np.array([n, c, h, w], np.int64), "sizes")],
                  [self.name(op.outputs[0])], mode="linear", coordinate_transformation_mode=mode)


def hard_swish(graph, n, p):
    """HardSwish as Add, Clip, Mul, Mul."""
    x, y = n.input[0], n.output[0]
    graph.initializer.extend([numpy_helper.from_array(np.array(3, np.float32), p + "three"),
                              numpy_helper.from_array(np.array(1 / 6, np.float32), p + "sixth")])
    return [helper.make_node("Add", [x, p + "three"], [p + "shifted"], name=p + "add"),
            helper.make_node("Clip", [p + "shifted"], [p + "clipped"], name=p + "clip", min=0.0, max=6.0),
            helper.make_node("Mul", [x, p + "clipped"], [p + "product"], name=p + "mul"),
            helper.make_node("Mul", [p + "product", p + "sixth"], [y], name=p + "scale")]


def depthwise_5x5(graph, n, p, weights, bias, group):
    """A 5 × 5 depthwise convolution of stride 1 (padding 2 all round) as the sum of four 3 × 3
    ones: the one at corner (a, b) holds the kernel's taps at rows a..a + 2 and columns b..b + 2
    (row and column 2 in the corners at 0 only) and is padded by 2 − a above and a below, 2 − b
    left and b right, which puts its window over those taps' part of the input."""
    nodes, parts = [], []
    for a in (0, 2):
        for b in (0, 2):
            w = np.zeros((weights.shape[0], 1, 3, 3), np.float32)
            for ky in range(3):
                for kx in range(3):
                    if (a == 0 or ky > 0) and (b == 0 or kx > 0):
                        w[:, 0, ky, kx] = weights[:, 0, a + ky, b + kx]
            q = "%s%d%d_" % (p, a, b)
            first = (a, b) == (0, 0)
            graph.initializer.extend([numpy_helper.from_array(w, q + "w"),
                                      numpy_helper.from_array(bias if first else np.zeros_like(bias), q + "b")])
            nodes.append(helper.make_node("Conv", [n.input[0], q + "w", q + "b"], [q + "out"], name=q + "conv",
                                          kernel_shape=[3, 3], strides=[1, 1], dilations=[1, 1],
                                          pads=[2 - a, 2 - b, a, b], group=group))
            parts.append(q + "out")
    nodes.append(helper.make_node("Sum", parts, [n.output[0]], name=p + "sum"))
    return nodes


def for_opencv(onnx_model):
    """Rewrites the checked graph for OpenCV 4.6 (see the module's description)."""
    graph = onnx_model.graph
    constants = {i.name: i for i in graph.initializer}
    nodes = []
    for i, n in enumerate(graph.node):
        attrs = {a.name: helper.get_attribute_value(a) for a in n.attribute}
        if n.op_type == "HardSwish":
            nodes += hard_swish(graph, n, "hardswish_%d_" % i)
        elif (n.op_type == "Conv" and attrs.get("group", 1) > 1 and list(attrs["kernel_shape"]) == [5, 5]
              and list(attrs["strides"]) == [1, 1] and list(attrs["pads"]) == [2, 2, 2, 2]
              and list(attrs["dilations"]) == [1, 1]):
            weights = numpy_helper.to_array(constants[n.input[1]])
            bias = numpy_helper.to_array(constants[n.input[2]])
            nodes += depthwise_5x5(graph, n, "depthwise_%d_" % i, weights, bias, attrs["group"])
        else:
            nodes.append(n)
    del graph.node[:]
    graph.node.extend(nodes)
    return onnx_model


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: tflite_to_onnx.py MODEL.tflite OUT.onnx\n")
        return 2
    try:
        onnx_model = for_opencv(Converter(tflite_reader.read(argv[1])).convert())
    except (OSError, ValueError) as e:
        sys.stderr.write("tflite_to_onnx: %s\n" % e)
        return 1
    onnx.save(onnx_model, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
