#!/usr/bin/python3
"""Converts a float TFLite image network into ncnn's binary param and weight form.

Usage: tflite_to_ncnn.py <model.tflite> <output prefix> [--input-order rgb|bgr] [--outputs N]

Writes <prefix>.param.bin and <prefix>.bin. The graph is walked operator by
operator; what it may hold:
  CONV_2D            -> Convolution (any stride, SAME or VALID padding)
  DEPTHWISE_CONV_2D  -> ConvolutionDepthWise (depth multiplier 1)
  ADD of two blobs   -> Eltwise sum (residual connections)
  RELU, ABS, SUB, MUL, ADD spelling out PReLU as relu(x) + a * (x - |x|)
                     -> PReLU with slope 2a per channel
  RESHAPE of a 1x1xC blob to C values (the last operator) -> nothing; ncnn's
                        1x1xC blob already is the vector the reader flattens
Everything else, fused activations and dilations other than 1 are refused.
A blob that several layers read goes through a Split (a copy per reader).

The graph's input is NHWC; the batch size is ignored (every image runs alone).
--input-order bgr makes the ncnn input take its planes as B, G, R where the
graph takes R, G, B: the permutation is folded into the first convolution's
weights. --outputs N widens the last convolution to N outputs with zero
weights and bias, so that the extra values are zero and vector lengths and
cosines are unchanged.
"""

import argparse
import collections
import hashlib
import os
import re
import struct
import sys

import numpy as np

import tflite_reader as tfl

PARAM_MAGIC = 7767517
PARAM_END = -233

# The ncnn subset's table of layer type numbers, the one the loader reads with.
LAYER_TYPE_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "ncnn",
                                 "include", "layer_type.h")


def layer_types(path=LAYER_TYPE_HEADER):
    """Name -> number of the header's enum (counted from 0, or as written)."""
    with open(path) as f:
        text = re.sub(r"//[^\n]*", "", f.read())
    body = re.search(r"enum\s+LayerType\s*\{([^}]*)\}", text)
    if not body:
        raise RuntimeError(f"{path}: no enum LayerType")
    types, n = {}, 0
    for item in filter(None, (i.strip() for i in body.group(1).split(","))):
        name, _, value = (x.strip() for x in item.partition("="))
        n = int(value, 0) if value else n
        types[name] = n
        n += 1
    return types


_TYPES = layer_types()
CONVOLUTION, CONVOLUTION_DW, DROPOUT, ELTWISE = (_TYPES[n] for n in ("Convolution", "ConvolutionDepthWise",
                                                                     "Dropout", "Eltwise"))
INNER_PRODUCT, INPUT, POOLING, PRELU, SOFTMAX, SPLIT = (_TYPES[n] for n in ("InnerProduct", "Input", "Pooling",
                                                                            "PReLU", "Softmax", "Split"))
ELTWISE_SUM = 1

# Convolution parameter ids: outputs, kernel, dilation, stride, pad left,
# bias flag, weight count, group (depthwise only), pad top, pad right, pad bottom.
P_OUT, P_KERNEL, P_DILATION, P_STRIDE, P_PAD_LEFT, P_BIAS, P_WEIGHTS, P_GROUP = 0, 1, 2, 3, 4, 5, 6, 7
P_PAD_TOP, P_PAD_RIGHT, P_PAD_BOTTOM = 14, 15, 16


class ConvertError(Exception):
    pass


def floats(tensor: tfl.Tensor) -> np.ndarray:
    if tensor.type != tfl.TENSOR_FLOAT32:
        raise ConvertError(f"{tensor.name}: type {tensor.type}, expected float32")
    count = int(np.prod(tensor.shape)) if tensor.shape else 1
    if len(tensor.data) != 4 * count:
        raise ConvertError(f"{tensor.name}: {len(tensor.data)} bytes for shape {tensor.shape}")
    return np.frombuffer(tensor.data, dtype="<f4").reshape(tensor.shape)


def same_pads(size: int, kernel: int, stride: int):
    """TFLite's SAME padding of one axis: (before, after), the extra pixel after."""
    out = -(-size // stride)
    total = max((out - 1) * stride + kernel - size, 0)
    return total // 2, total - total // 2


class ParamWriter:
    """Builds the binary param block from layers over named blobs.

    A blob that several layers read goes through a Split placed right after
    its producer, one top per reader (ncnn hands each layer its own blob);
    blobs are numbered as they first appear as a top.
    """

    def __init__(self):
        self.layers = []     # (type, bottom names, top names, params)
        self.blobs = {}      # name -> index, filled by tobytes()
        self._produced = set()

    def add(self, type_index, bottoms, tops, params=()):
        for n in bottoms:
            if n not in self._produced:
                raise ConvertError(f"blob {n} read before it is written")
        for n in tops:
            if n in self._produced:
                raise ConvertError(f"blob {n} written twice")
            self._produced.add(n)
        self.layers.append((type_index, list(bottoms), list(tops), list(params)))

    def _with_splits(self):
        readers = collections.Counter(b for _, bottoms, _, _ in self.layers for b in bottoms)
        copy = lambda name, i: f"{name}_split{i}"
        clash = {copy(n, i) for n, k in readers.items() if k > 1 for i in range(k)} & self._produced
        if clash:
            raise ConvertError(f"blob names {sorted(clash)} are taken by the Split copies")
        taken = collections.Counter()
        layers = []
        for type_index, bottoms, tops, params in self.layers:
            own = []
            for b in bottoms:
                if readers[b] > 1:
                    own.append(copy(b, taken[b]))
                    taken[b] += 1
                else:
                    own.append(b)
            layers.append((type_index, own, tops, params))
            for t in tops:
                if readers[t] > 1:
                    layers.append((SPLIT, [t], [copy(t, i) for i in range(readers[t])], []))
        return layers

    def tobytes(self):
        layers = self._with_splits()
        self.blobs = {}
        for _, _, tops, _ in layers:
            for t in tops:
                self.blobs[t] = len(self.blobs)
        out = struct.pack("<3i", PARAM_MAGIC, len(layers), len(self.blobs))
        for type_index, bottoms, tops, params in layers:
            b = [self.blobs[n] for n in bottoms]
            t = [self.blobs[n] for n in tops]
            out += struct.pack(f"<3i{len(b) + len(t)}i", type_index, len(b), len(t), *b, *t)
            for pid, value in params:
                out += struct.pack("<i", pid)
                out += struct.pack("<f" if isinstance(value, float) else "<i", value)
            out += struct.pack("<i", PARAM_END)
        return out


class _Converter:
    def __init__(self, graph: tfl.Graph, input_order: str, outputs: int):
        self.g = graph
        self.input_order = input_order
        self.outputs = outputs
        self.param = ParamWriter()
        self.weights = bytearray()
        self.shapes = {}   # tensor index -> (h, w, c) of one image
        self.alias = {}    # tensor index -> the tensor whose blob it shares
        self.first_conv = True
        self.last_conv = None  # (layer index, weight offset, out, per_output, bias offset)

    def constant(self, i):
        return len(self.g.tensors[i].data) > 0

    def name(self, i):
        while i in self.alias:
            i = self.alias[i]
        return f"t{i}"

    def consumers(self, i):
        return [k for k, op in enumerate(self.g.operators) if i in op.inputs]

    def _pads(self, o, h, w, kh, kw):
        sh, sw = o["stride_h"], o["stride_w"]
        if sh != sw or sh <= 0:
            raise ConvertError(f"strides {sh}x{sw}: only equal positive strides")
        if o.get("dilation_w", 1) != 1 or o.get("dilation_h", 1) != 1:
            raise ConvertError("dilated convolution")
        if o["padding"] == tfl.PADDING_VALID:
            return sh, (0, 0, 0, 0), ((h - kh) // sh + 1, (w - kw) // sw + 1)
        top, bottom = same_pads(h, kh, sh)
        left, right = same_pads(w, kw, sw)
        return sh, (left, top, right, bottom), (-(-h // sh), -(-w // sw))

    def _conv_params(self, out, k, stride, pads, bias, count):
        left, top, right, bottom = pads
        p = [(P_OUT, out), (P_KERNEL, k), (P_DILATION, 1), (P_STRIDE, stride), (P_PAD_LEFT, left),
             (P_BIAS, 1 if bias else 0), (P_WEIGHTS, count)]
        if (top, right, bottom) != (left, left, left):
            p += [(P_PAD_TOP, top), (P_PAD_RIGHT, right), (P_PAD_BOTTOM, bottom)]
        return p

    def _emit_weights(self, w, b):
        self.weights.extend(struct.pack("<I", 0))
        self.weights.extend(np.ascontiguousarray(w, dtype="<f4").tobytes())
        self.weights.extend(np.ascontiguousarray(b, dtype="<f4").tobytes())

    def conv(self, op):
        x, wi, bi = op.inputs
        o = op.options
        if o["activation"] != 0:
            raise ConvertError("fused activation")
        w, b = floats(self.g.tensors[wi]), floats(self.g.tensors[bi])
        cout, kh, kw, cin = w.shape
        h, wd, c = self.shapes[x]
        if kh != kw or cin != c or b.shape != (cout,):
            raise ConvertError(f"convolution {w.shape} on {h}x{wd}x{c}")
        stride, pads, (oh, ow) = self._pads(o, h, wd, kh, kw)
        wn = w.transpose(0, 3, 1, 2)  # [out][in][ky][kx]
        if self.first_conv and cin == 3 and self.input_order == "bgr":
            wn = wn[:, ::-1, :, :]
        self.first_conv = False
        self.last_conv = (len(self.param.layers), len(self.weights))
        self.param.add(CONVOLUTION, [self.name(x)], [self.name(op.outputs[0])],
                       self._conv_params(cout, kh, stride, pads, True, wn.size))
        self._emit_weights(wn, b)
        self.shapes[op.outputs[0]] = (oh, ow, cout)

    def depthwise(self, op):
        x, wi, bi = op.inputs
        o = op.options
        if o["activation"] != 0 or o["depth_multiplier"] != 1:
            raise ConvertError(f"depthwise convolution with options {o}")
        w, b = floats(self.g.tensors[wi]), floats(self.g.tensors[bi])
        one, kh, kw, c = w.shape
        h, wd, cin = self.shapes[x]
        if one != 1 or kh != kw or c != cin or b.shape != (c,):
            raise ConvertError(f"depthwise convolution {w.shape} on {h}x{wd}x{cin}")
        stride, pads, (oh, ow) = self._pads(o, h, wd, kh, kw)
        self.first_conv = False
        wn = w[0].transpose(2, 0, 1)  # [channel][ky][kx]
        self.param.add(CONVOLUTION_DW, [self.name(x)], [self.name(op.outputs[0])],
                       self._conv_params(c, kh, stride, pads, True, wn.size) + [(P_GROUP, c)])
        self._emit_weights(wn, b)
        self.shapes[op.outputs[0]] = (oh, ow, c)

    def prelu(self, relu_index):
        """relu(x) + a * (x - |x|) starting at RELU; returns the operators it used."""
        ops = self.g.operators
        x = ops[relu_index].inputs[0]
        users = {ops[k].op: k for k in self.consumers(x)}
        if set(users) != {"RELU", "ABS", "SUB"} or len(self.consumers(x)) != 3:
            raise ConvertError(f"RELU of {self.g.tensors[x].name} is not a spelled-out PReLU")
        r = ops[users["RELU"]].outputs[0]
        a = ops[users["ABS"]].outputs[0]
        sub = ops[users["SUB"]]
        if sub.inputs != [x, a]:
            raise ConvertError("PReLU's SUB is not x - |x|")
        s = sub.outputs[0]
        (mk,) = self.consumers(s)
        mul = ops[mk]
        consts = [i for i in mul.inputs if self.constant(i)]
        if mul.op != "MUL" or len(consts) != 1 or s not in mul.inputs:
            raise ConvertError("PReLU's MUL is not a constant times x - |x|")
        m = mul.outputs[0]
        (ak,) = self.consumers(m)
        add = ops[ak]
        if add.op != "ADD" or sorted(add.inputs) != sorted([r, m]) or self.consumers(r) != [ak]:
            raise ConvertError("PReLU's ADD is not relu(x) + a * (x - |x|)")
        if self.consumers(a) != [users["SUB"]]:
            raise ConvertError("|x| of a PReLU used elsewhere")
        for k in (users["SUB"], mk, ak):
            if ops[k].options.get("activation", 0) != 0:
                raise ConvertError("fused activation inside a PReLU")
        c = self.shapes[x][2]
        slope = floats(self.g.tensors[consts[0]]).reshape(-1) * 2.0
        if slope.shape != (c,):
            raise ConvertError(f"PReLU of {slope.shape} slopes on {c} channels")
        self.param.add(PRELU, [self.name(x)], [self.name(add.outputs[0])], [(0, c)])
        self.weights.extend(slope.astype("<f4").tobytes())
        self.shapes[add.outputs[0]] = self.shapes[x]
        return {relu_index, users["ABS"], users["SUB"], mk, ak}

    def run(self):
        g = self.g
        if len(g.inputs) != 1 or len(g.outputs) != 1:
            raise ConvertError("one input and one output expected")
        shape = g.tensors[g.inputs[0]].shape
        if len(shape) != 4 or shape[3] != 3:
            raise ConvertError(f"input {shape}: NHWC with three channels expected")
        self.shapes[g.inputs[0]] = tuple(shape[1:])
        self.param.add(INPUT, [], [self.name(g.inputs[0])], [(0, shape[2]), (1, shape[1]), (2, shape[3])])
        done = set()
        for k, op in enumerate(g.operators):
            if k in done:
                continue
            if op.op == "CONV_2D":
                self.conv(op)
            elif op.op == "DEPTHWISE_CONV_2D":
                self.depthwise(op)
            elif op.op == "RELU":
                done |= self.prelu(k)
            elif op.op == "ADD" and not any(self.constant(i) for i in op.inputs) and len(op.inputs) == 2:
                x, y = op.inputs
                if self.shapes[x] != self.shapes[y] or op.options.get("activation", 0) != 0:
                    raise ConvertError(f"ADD of {self.shapes[x]} and {self.shapes[y]}")
                self.param.add(ELTWISE, [self.name(x), self.name(y)], [self.name(op.outputs[0])],
                               [(0, ELTWISE_SUM)])
                self.shapes[op.outputs[0]] = self.shapes[x]
            elif op.op == "RESHAPE" and op.outputs[0] in g.outputs:
                h, w, c = self.shapes[op.inputs[0]]
                if (h, w) != (1, 1) or g.tensors[op.outputs[0]].shape[1:] != [c]:
                    raise ConvertError("RESHAPE other than 1x1xC to C")
                self.alias[op.outputs[0]] = op.inputs[0]
                self.shapes[op.outputs[0]] = (h, w, c)
            else:
                raise ConvertError(f"operator {k} {op.op} is not supported")
        out = g.outputs[0]
        if self.outputs:
            self._widen_last_conv(out)
        param = self.param.tobytes()
        return param, bytes(self.weights), self.param.blobs[self.name(out)]

    def _widen_last_conv(self, out):
        layer, offset = self.last_conv
        type_index, b, t, params = self.param.layers[layer]
        if type_index != CONVOLUTION or t != [self.name(out)] or layer != len(self.param.layers) - 1:
            raise ConvertError("--outputs needs a convolution as the last layer")
        p = dict(params)
        cout, count = p[P_OUT], p[P_WEIGHTS]
        if self.outputs < cout:
            raise ConvertError(f"--outputs {self.outputs} below the network's {cout}")
        extra = self.outputs - cout
        per = count // cout
        start = offset + 4
        w_end = start + 4 * count
        self.weights[w_end:w_end] = bytes(4 * per * extra)  # zero weight rows
        b_end = w_end + 4 * per * extra + 4 * cout
        self.weights[b_end:b_end] = bytes(4 * extra)  # zero biases
        p[P_OUT], p[P_WEIGHTS] = self.outputs, per * self.outputs
        self.param.layers[layer] = (type_index, b, t, list(p.items()))


def convert(graph: tfl.Graph, input_order="rgb", outputs=0):
    """Returns (param bytes, weight bytes, output blob index)."""
    return _Converter(graph, input_order, outputs).run()


def parse_args(argv, description):
    """The command line shared with check_conversion.py."""
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("model")
    ap.add_argument("prefix")
    ap.add_argument("--input-order", choices=("rgb", "bgr"), default="rgb")
    ap.add_argument("--outputs", type=int, default=0)
    return ap.parse_args(argv[1:])


def main(argv):
    args = parse_args(argv, __doc__.splitlines()[0])
    with open(args.model, "rb") as f:
        data = f.read()
    try:
        param, weights, out_blob = convert(tfl.read_model(data), args.input_order, args.outputs)
    except (ConvertError, tfl.FlatbufferError) as e:
        print(f"{args.model}: {e}", file=sys.stderr)
        return 1
    for suffix, content in ((".param.bin", param), (".bin", weights)):
        with open(args.prefix + suffix, "wb") as f:
            f.write(content)
    print(f"{args.model}: sha256 {hashlib.sha256(data).hexdigest()}; output blob {out_blob}")
    print(f"  {args.prefix}.param.bin {len(param)} bytes sha256 {hashlib.sha256(param).hexdigest()}")
    print(f"  {args.prefix}.bin {len(weights)} bytes sha256 {hashlib.sha256(weights).hexdigest()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
