"""Minimal reader of the TFLite flatbuffer: just what the converters need.

Only the fields below are decoded; everything else in the file is ignored.
  Model:    version 0, operator_codes 1, subgraphs 2, description 3, buffers 4
  SubGraph: tensors 0, inputs 1, outputs 2, operators 3, name 4
  Tensor:   shape 0, type 1, buffer 2, name 3
  Operator: opcode_index 0, inputs 1, outputs 2, builtin_options 4
    Conv2DOptions: padding 0, stride_w 1, stride_h 2, activation 3, dilation_w 4, dilation_h 5
    Pool2DOptions: padding 0, stride_w 1, stride_h 2, filter_w 3, filter_h 4, activation 5
    DepthwiseConv2DOptions: padding 0, stride_w 1, stride_h 2, depth_multiplier 3, activation 4,
                            dilation_w 5, dilation_h 6
    AddOptions, SubOptions, MulOptions: activation 0
  OperatorCode: deprecated_builtin_code 0, builtin_code 3
  Buffer:   data 0
Every offset is bounds-checked, so a truncated or corrupt file raises
FlatbufferError instead of yielding garbage.
"""

import struct
from dataclasses import dataclass, field
from typing import List, Optional


class FlatbufferError(ValueError):
    pass


# Builtin operator codes used by the converted graphs.
OP_NAMES = {
    0: "ADD", 3: "CONV_2D", 4: "DEPTHWISE_CONV_2D", 9: "FULLY_CONNECTED", 17: "MAX_POOL_2D",
    18: "MUL", 19: "RELU", 22: "RESHAPE", 25: "SOFTMAX", 41: "SUB", 42: "DIV", 47: "EXP",
    54: "PRELU", 59: "NEG", 74: "SUM", 82: "REDUCE_MAX", 101: "ABS",
}
TENSOR_FLOAT32 = 0
PADDING_SAME, PADDING_VALID = 0, 1

# (name, field index, reader, default) of the option tables decoded per operator.
_OPTION_FIELDS = {
    "CONV_2D": [("padding", 0, "u8", 0), ("stride_w", 1, "i32", 0), ("stride_h", 2, "i32", 0),
                ("activation", 3, "u8", 0), ("dilation_w", 4, "i32", 1), ("dilation_h", 5, "i32", 1)],
    "MAX_POOL_2D": [("padding", 0, "u8", 0), ("stride_w", 1, "i32", 0), ("stride_h", 2, "i32", 0),
                    ("filter_w", 3, "i32", 0), ("filter_h", 4, "i32", 0), ("activation", 5, "u8", 0)],
    "DEPTHWISE_CONV_2D": [("padding", 0, "u8", 0), ("stride_w", 1, "i32", 0), ("stride_h", 2, "i32", 0),
                          ("depth_multiplier", 3, "i32", 0), ("activation", 4, "u8", 0),
                          ("dilation_w", 5, "i32", 1), ("dilation_h", 6, "i32", 1)],
    "ADD": [("activation", 0, "u8", 0)],
    "SUB": [("activation", 0, "u8", 0)],
    "MUL": [("activation", 0, "u8", 0)],
}


class _Buf:
    def __init__(self, data: bytes):
        self.data = data

    def _need(self, pos: int, size: int):
        if pos < 0 or size < 0 or pos + size > len(self.data):
            raise FlatbufferError(f"read of {size} bytes at {pos} outside a {len(self.data)}-byte file")

    def u8(self, pos):
        self._need(pos, 1)
        return self.data[pos]

    def u16(self, pos):
        self._need(pos, 2)
        return struct.unpack_from("<H", self.data, pos)[0]

    def i32(self, pos):
        self._need(pos, 4)
        return struct.unpack_from("<i", self.data, pos)[0]

    def u32(self, pos):
        self._need(pos, 4)
        return struct.unpack_from("<I", self.data, pos)[0]


class _Table:
    def __init__(self, buf: _Buf, pos: int):
        self.buf = buf
        self.pos = pos
        self.vtable = pos - buf.i32(pos)
        self.vsize = buf.u16(self.vtable)
        if self.vsize < 4 or self.vsize % 2:
            raise FlatbufferError(f"bad vtable size {self.vsize} at {self.vtable}")
        buf._need(self.vtable, self.vsize)

    def _field_pos(self, index: int) -> Optional[int]:
        slot = 4 + 2 * index
        if slot >= self.vsize:
            return None
        off = self.buf.u16(self.vtable + slot)
        return self.pos + off if off else None

    def scalar(self, index, reader, default=0):
        p = self._field_pos(index)
        return default if p is None else reader(p)

    def _indirect(self, index) -> Optional[int]:
        p = self._field_pos(index)
        return None if p is None else p + self.buf.u32(p)

    def table(self, index) -> Optional["_Table"]:
        p = self._indirect(index)
        return None if p is None else _Table(self.buf, p)

    def _vector(self, index):
        p = self._indirect(index)
        if p is None:
            return None, 0
        n = self.buf.u32(p)
        return p + 4, n

    def int_vector(self, index) -> List[int]:
        start, n = self._vector(index)
        if start is None:
            return []
        self.buf._need(start, 4 * n)
        return list(struct.unpack_from(f"<{n}i", self.buf.data, start))

    def bytes_vector(self, index) -> bytes:
        start, n = self._vector(index)
        if start is None:
            return b""
        self.buf._need(start, n)
        return self.buf.data[start:start + n]

    def string(self, index) -> str:
        return self.bytes_vector(index).decode("utf-8", "replace")

    def table_vector(self, index) -> List["_Table"]:
        start, n = self._vector(index)
        if start is None:
            return []
        self.buf._need(start, 4 * n)
        return [_Table(self.buf, start + 4 * i + self.buf.u32(start + 4 * i)) for i in range(n)]


@dataclass
class Tensor:
    name: str
    shape: List[int]
    type: int
    data: bytes  # empty for activations


@dataclass
class Operator:
    op: str
    inputs: List[int]
    outputs: List[int]
    options: dict = field(default_factory=dict)


@dataclass
class Graph:
    tensors: List[Tensor] = field(default_factory=list)
    inputs: List[int] = field(default_factory=list)
    outputs: List[int] = field(default_factory=list)
    operators: List[Operator] = field(default_factory=list)


def read_model(data: bytes) -> Graph:
    """Parses the first subgraph of a TFLite model."""
    buf = _Buf(data)
    if len(data) < 8:
        raise FlatbufferError("file too short")
    model = _Table(buf, buf.u32(0))
    version = model.scalar(0, buf.u32)
    if version != 3:
        raise FlatbufferError(f"schema version {version}, expected 3")

    op_names = []
    for code in model.table_vector(1):
        builtin = code.scalar(3, buf.i32)
        if builtin == 0:  # older files only fill the byte field
            builtin = code.scalar(0, buf.u8)
        op_names.append(OP_NAMES.get(builtin, f"BUILTIN_{builtin}"))

    buffers = [b.bytes_vector(0) for b in model.table_vector(4)]
    subgraphs = model.table_vector(2)
    if len(subgraphs) != 1:
        raise FlatbufferError(f"{len(subgraphs)} subgraphs, expected 1")
    sg = subgraphs[0]

    graph = Graph()
    for t in sg.table_vector(0):
        index = t.scalar(2, buf.u32)
        if index >= len(buffers):
            raise FlatbufferError(f"tensor buffer {index} of {len(buffers)}")
        graph.tensors.append(Tensor(t.string(3), t.int_vector(0), t.scalar(1, buf.u8), buffers[index]))
    graph.inputs = sg.int_vector(1)
    graph.outputs = sg.int_vector(2)
    for o in sg.table_vector(3):
        index = o.scalar(0, buf.u32)
        if index >= len(op_names):
            raise FlatbufferError(f"operator code {index} of {len(op_names)}")
        name = op_names[index]
        options = {}
        table = o.table(4)
        if table is not None:
            for key, fi, kind, default in _OPTION_FIELDS.get(name, []):
                options[key] = table.scalar(fi, getattr(buf, kind), default)
        graph.operators.append(Operator(name, o.int_vector(1), o.int_vector(2), options))
    for t in graph.inputs + graph.outputs + [i for o in graph.operators for i in o.inputs + o.outputs]:
        if t >= len(graph.tensors):
            raise FlatbufferError(f"tensor index {t} of {len(graph.tensors)}")
    return graph
