#!/usr/bin/python3
"""Weights files of the fast trainer (tools/trainer): named float arrays and double scalars.

  "TALOXW01", u32 entry count, then per entry: u32 name length, name, u32 type (0 float32,
  1 float64), u32 dimension count, u32 dimensions, the values; all little-endian.

The model's arrays carry the names of nnue_model.Network's state dict, so a file converts to and
from a PyTorch state dict (python3 nnue_weights.py IN OUT converts best.pt <-> best.weights)."""
import os
import struct
import sys

import numpy as np

MAGIC = b'TALOXW01'
TYPES = {0: np.dtype('<f4'), 1: np.dtype('<f8')}


def is_weights_file(path):
    with open(path, 'rb') as f:
        return f.read(len(MAGIC)) == MAGIC


def read(path):
    """All entries of a weights file as a dict of NumPy arrays; raises ValueError if damaged."""
    with open(path, 'rb') as f:
        data = f.read()
    if data[:len(MAGIC)] != MAGIC:
        raise ValueError(f'{path} is not a weights file of the trainer')
    pos = len(MAGIC)

    def u32():
        nonlocal pos
        if pos + 4 > len(data):
            raise ValueError(f'{path} is truncated')
        (v,) = struct.unpack_from('<I', data, pos)
        pos += 4
        return v

    out = {}
    for _ in range(u32()):
        n = u32()
        name = data[pos:pos + n].decode('utf-8')
        pos += n
        kind = u32()
        if kind not in TYPES:
            raise ValueError(f'{path}: unknown type of {name}')
        shape = tuple(u32() for _ in range(u32()))
        count = int(np.prod(shape)) if shape else 1
        size = count * TYPES[kind].itemsize
        if pos + size > len(data):
            raise ValueError(f'{path} is truncated in {name}')
        out[name] = np.frombuffer(data, TYPES[kind], count, pos).reshape(shape)
        pos += size
    return out


def write(path, arrays):
    """Writes a dict of arrays as float32 (through a temporary name)."""
    tmp = path + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(MAGIC + struct.pack('<I', len(arrays)))
        for name, value in arrays.items():
            value = np.ascontiguousarray(np.asarray(value, dtype='<f4'))
            encoded = name.encode('utf-8')
            f.write(struct.pack('<I', len(encoded)) + encoded + struct.pack('<II', 0, value.ndim))
            f.write(struct.pack(f'<{value.ndim}I', *value.shape))
            f.write(value.tobytes())
    os.replace(tmp, path)


def state_dict(path):
    """The model's state dict from a weights file or a PyTorch file (best.pt)."""
    import torch
    if not is_weights_file(path):
        return torch.load(path)
    from nnue_model import Network
    names = Network().state_dict().keys()
    arrays = read(path)
    missing = [n for n in names if n not in arrays]
    if missing:
        raise ValueError(f'{path} lacks {", ".join(missing)}')
    return {n: torch.from_numpy(np.array(arrays[n], dtype=np.float32)) for n in names}


def main(argv):
    if len(argv) != 2:
        raise SystemExit('usage: nnue_weights.py IN OUT (a best.pt and a .weights file, either way)')
    source, target = argv
    state = state_dict(source)
    if source.endswith('.weights') or is_weights_file(source):
        import torch
        torch.save(state, target)
    else:
        write(target, {k: v.numpy() for k, v in state.items()})


if __name__ == '__main__':
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main(sys.argv[1:])
