#!/usr/bin/python3
"""Checks converted networks against their TFLite sources, numerically.

Usage: check_conversion.py <folder with the .tflite files> <folder with the converted files>
       check_conversion.py <model.tflite> <prefix of the converted files> [--input-order bgr] [--outputs N]

The first form checks the three MTCNN networks, the second one network made
by tflite_to_ncnn.py with the same options. Runs both forms in numpy on the same random pictures: the TFLite graph op by
op on the transposed NHWC picture, the ncnn form layer by layer on the planar
picture as it is, and prints the largest difference of every output. Exits
nonzero when a difference exceeds 1e-4.
"""

import os
import struct
import sys

import numpy as np

import tflite_reader as tfl
from mtcnn_convert import NETWORKS
from tflite_to_ncnn import PARAM_END, PARAM_MAGIC, same_pads
from tflite_to_ncnn import CONVOLUTION, CONVOLUTION_DW, DROPOUT, ELTWISE, INNER_PRODUCT, INPUT, POOLING, PRELU
from tflite_to_ncnn import SOFTMAX, SPLIT

TOLERANCE = 1e-4


# ---- TFLite graph, NHWC --------------------------------------------------------

def _pad_nhwc(x, kh, kw, options):
    """The padded input and output size of a convolution with TFLite's options."""
    s = options.get("stride_h", 1)
    n, h, w, c = x.shape
    if options.get("padding") != tfl.PADDING_SAME:
        return x, s, (h - kh) // s + 1, (w - kw) // s + 1
    t, b = same_pads(h, kh, s)
    l, r = same_pads(w, kw, s)
    return np.pad(x, ((0, 0), (t, b), (l, r), (0, 0))), s, -(-h // s), -(-w // s)


def _conv_nhwc(x, w, b, options=None):
    o, kh, kw, _ = w.shape
    x, s, oh, ow = _pad_nhwc(x, kh, kw, options or {})
    out = np.zeros((x.shape[0], oh, ow, o), dtype=np.float64)
    for a in range(kh):
        for c in range(kw):
            out += np.einsum("nhwi,oi->nhwo", x[:, a:a + (oh - 1) * s + 1:s, c:c + (ow - 1) * s + 1:s, :],
                             w[:, a, c, :])
    return out + b


def _depthwise_nhwc(x, w, b, options):
    _, kh, kw, ch = w.shape
    x, s, oh, ow = _pad_nhwc(x, kh, kw, options)
    out = np.zeros((x.shape[0], oh, ow, ch), dtype=np.float64)
    for a in range(kh):
        for c in range(kw):
            out += x[:, a:a + (oh - 1) * s + 1:s, c:c + (ow - 1) * s + 1:s, :] * w[0, a, c, :]
    return out + b


def _pool_nhwc(x, k, s, same):
    n, h, w, c = x.shape
    if same:
        oh, ow = -(-h // s), -(-w // s)
    else:
        oh, ow = (h - k) // s + 1, (w - k) // s + 1
    ph = max((oh - 1) * s + k - h, 0)
    pw = max((ow - 1) * s + k - w, 0)
    xp = np.full((n, h + ph, w + pw, c), -np.inf)
    xp[:, ph // 2:ph // 2 + h, pw // 2:pw // 2 + w, :] = x
    out = np.full((n, oh, ow, c), -np.inf)
    for a in range(k):
        for b in range(k):
            out = np.maximum(out, xp[:, a:a + (oh - 1) * s + 1:s, b:b + (ow - 1) * s + 1:s, :])
    return out


def run_tflite(graph, x):
    values = {}
    for i, t in enumerate(graph.tensors):
        if t.data:
            dtype = "<f4" if t.type == tfl.TENSOR_FLOAT32 else "<i4"
            values[i] = np.frombuffer(t.data, dtype=dtype).reshape(t.shape).astype(np.float64)
    values[graph.inputs[0]] = x
    for op in graph.operators:
        a = [values[i] for i in op.inputs]
        if op.op == "CONV_2D":
            r = _conv_nhwc(a[0], a[1], a[2], op.options)
        elif op.op == "DEPTHWISE_CONV_2D":
            r = _depthwise_nhwc(a[0], a[1], a[2], op.options)
        elif op.op == "ABS":
            r = np.abs(a[0])
        elif op.op == "RESHAPE":
            r = a[0].reshape(graph.tensors[op.outputs[0]].shape)
        elif op.op == "MAX_POOL_2D":
            o = op.options
            r = _pool_nhwc(a[0], o["filter_w"], o["stride_w"], o["padding"] == tfl.PADDING_SAME)
        elif op.op == "FULLY_CONNECTED":
            r = a[0].reshape(a[0].shape[0], -1) @ a[1].T + a[2]
        elif op.op == "RELU":
            r = np.maximum(a[0], 0)
        elif op.op == "NEG":
            r = -a[0]
        elif op.op == "MUL":
            r = a[0] * a[1]
        elif op.op == "ADD":
            r = a[0] + a[1]
        elif op.op == "SUB":
            r = a[0] - a[1]
        elif op.op == "DIV":
            r = a[0] / a[1]
        elif op.op == "EXP":
            r = np.exp(a[0])
        elif op.op in ("REDUCE_MAX", "SUM"):
            f = np.max if op.op == "REDUCE_MAX" else np.sum
            r = f(a[0], axis=int(a[1]) % a[0].ndim, keepdims=True)
        else:
            raise ValueError(f"no evaluation for {op.op}")
        values[op.outputs[0]] = r
    return [values[i] for i in graph.outputs]


# ---- ncnn form, CHW ------------------------------------------------------------

def read_param(data):
    ints = lambda off, n: struct.unpack_from(f"<{n}i", data, off)
    magic, layer_count, blob_count = ints(0, 3)
    assert magic == PARAM_MAGIC
    off, layers = 12, []
    for _ in range(layer_count):
        kind, nb, nt = ints(off, 3)
        off += 12
        bottoms, tops = list(ints(off, nb)), list(ints(off + 4 * nb, nt))
        off += 4 * (nb + nt)
        params = {}
        while True:
            (pid,) = ints(off, 1)
            off += 4
            if pid == PARAM_END:
                break
            params[pid] = data[off:off + 4]
            off += 4
        layers.append((kind, bottoms, tops, params))
    assert off == len(data)
    return layers, blob_count


def _int(params, pid, default=0):
    return struct.unpack("<i", params[pid])[0] if pid in params else default


def run_ncnn(param, weights, x):
    layers, blob_count = read_param(param)
    blobs = [None] * blob_count
    pos = 0

    def take(n, tagged=False):
        nonlocal pos
        if tagged:
            assert struct.unpack_from("<I", weights, pos)[0] == 0
            pos += 4
        v = np.frombuffer(weights, dtype="<f4", count=n, offset=pos).astype(np.float64)
        pos += 4 * n
        return v

    for kind, bottoms, tops, p in layers:
        src = blobs[bottoms[0]] if bottoms else None
        if kind == INPUT:
            out = x
        elif kind in (CONVOLUTION, CONVOLUTION_DW):
            o, k, s = _int(p, 0), _int(p, 1), _int(p, 3, 1)
            left = _int(p, 4)
            top, right = _int(p, 14, left), _int(p, 15, left)
            bottom = _int(p, 16, top)
            w = take(_int(p, 6), tagged=True).reshape(o, -1, k, k)
            b = take(o) if _int(p, 5) else np.zeros(o)
            src = np.pad(src, ((0, 0), (top, bottom), (left, right)))
            c, h, wd = src.shape
            oh, ow = (h - k) // s + 1, (wd - k) // s + 1
            out = np.zeros((o, oh, ow))
            for a in range(k):
                for bb in range(k):
                    window = src[:, a:a + (oh - 1) * s + 1:s, bb:bb + (ow - 1) * s + 1:s]
                    if kind == CONVOLUTION_DW:
                        out += window * w[:, 0, a, bb][:, None, None]
                    else:
                        out += np.einsum("chw,oc->ohw", window, w[:, :, a, bb])
            out += b[:, None, None]
        elif kind == ELTWISE:
            out = src + blobs[bottoms[1]]
        elif kind == PRELU:
            slope = take(_int(p, 0))
            shape = (-1, 1, 1) if src.ndim == 3 else (-1,)
            out = np.where(src > 0, src, src * slope.reshape(shape))
        elif kind == POOLING:
            k, s = _int(p, 1), _int(p, 2)
            c, h, w = src.shape
            oh, ow = (h - k + s - 1) // s + 1, (w - k + s - 1) // s + 1
            xp = np.full((c, (oh - 1) * s + k, (ow - 1) * s + k), -np.inf)
            xp[:, :h, :w] = src
            out = np.full((c, oh, ow), -np.inf)
            for a in range(k):
                for b in range(k):
                    out = np.maximum(out, xp[:, a:a + (oh - 1) * s + 1:s, b:b + (ow - 1) * s + 1:s])
        elif kind == INNER_PRODUCT:
            o = _int(p, 0)
            w = take(_int(p, 2), tagged=True).reshape(o, -1)
            out = w @ src.reshape(-1) + take(o)
        elif kind == SOFTMAX:
            e = np.exp(src - src.max(axis=0, keepdims=True))
            out = e / e.sum(axis=0, keepdims=True)
        elif kind in (SPLIT, DROPOUT):
            out = src
        else:
            raise ValueError(f"no evaluation for layer type {kind}")
        for t in tops:
            blobs[t] = out
    assert pos == len(weights), f"{len(weights) - pos} weight bytes left over"
    return blobs


def check_one(argv):
    """One network of tflite_to_ncnn.py: the graph's output against the ncnn blob."""
    import tflite_to_ncnn
    args = tflite_to_ncnn.parse_args(argv, check_one.__doc__)
    with open(args.model, "rb") as f:
        graph = tfl.read_model(f.read())
    with open(args.prefix + ".param.bin", "rb") as f:
        param = f.read()
    with open(args.prefix + ".bin", "rb") as f:
        weights = f.read()
    _, _, out_blob = tflite_to_ncnn.convert(graph, args.input_order, args.outputs)
    n, h, w, c = graph.tensors[graph.inputs[0]].shape
    rng = np.random.default_rng(7)
    worst = 0.0
    for trial in range(2):
        picture = rng.uniform(-1, 1, size=(h, w, c))  # normalised RGB, NHWC of one image
        planes = picture.transpose(2, 0, 1)
        if args.input_order == "bgr":
            planes = planes[::-1]
        t = run_tflite(graph, np.repeat(picture[None], n, axis=0))[0][0].reshape(-1)
        got = run_ncnn(param, weights, planes)[out_blob].reshape(-1)
        extra = got[t.size:]
        diff = max(float(np.abs(got[:t.size] - t).max()), float(np.abs(extra).max()) if extra.size else 0.0)
        worst = max(worst, diff)
        print(f"{os.path.basename(args.model)} picture {trial}: {t.size} values (+{extra.size} zeros), "
              f"largest value {float(np.abs(t).max()):.3g}, largest difference {diff:.3g}")
    return 0 if worst <= TOLERANCE else 1


def main(argv):
    if len(argv) >= 2 and argv[1].endswith(".tflite"):
        return check_one(argv)
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    rng = np.random.default_rng(7)
    worst = 0.0
    for name, spec in NETWORKS.items():
        with open(os.path.join(argv[1], f"{name}.tflite"), "rb") as f:
            graph = tfl.read_model(f.read())
        with open(os.path.join(argv[2], f"{name}.param.bin"), "rb") as f:
            param = f.read()
        with open(os.path.join(argv[2], f"{name}.bin"), "rb") as f:
            weights = f.read()
        side = spec["input"][0]
        # P-Net also on a non-square picture, where a swapped axis would show.
        sizes = [(side, side)] + ([(29, 17)] if name == "pnet" else [])
        for h, w in sizes:
            picture = rng.uniform(-1, 1, size=(3, h, w))  # planar, normalised
            tfl_out = run_tflite(graph, picture.transpose(2, 1, 0)[None])  # NHWC, x and y swapped
            blobs = run_ncnn(param, weights, picture)
            names = ["prob", "reg", "landmarks"]
            for out_name, t in zip(names, tfl_out):
                n = blobs[spec["blobs"][out_name]]
                t = t[0].transpose(2, 1, 0) if t.ndim == 4 else t.reshape(-1)
                diff = float(np.abs(n - t).max())
                worst = max(worst, diff)
                print(f"{name} {w}x{h} {out_name}: shape {n.shape}, largest difference {diff:.3g}")
    return 0 if worst <= TOLERANCE else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
