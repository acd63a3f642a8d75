#!/usr/bin/python3
"""Quantises a trained network to the engine's integers and writes the engine's network file.

Integer scales follow the engine's arithmetic: transformer values are float x 127 (clamped
to 0..127 as bytes), hidden weights float x 64 (the engine shifts sums right by 6), biases and
PSQT values float x 127 x 64 (= 16 x 508: the final division by 16 and 508 engine units per
model unit). With calibration data the hidden layers' weights are rounded with error
compensation instead of to nearest (see calibrate)."""
import argparse
import hashlib
import os
import struct
import subprocess
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nnue_data
import nnue_weights
from nnue_data import FEATURES, PIECE_SQUARES
from nnue_model import (Network, HALF, STACKS, L1, L2, ACTIVATION, HIDDEN_SHIFT,
                        OUTPUT_DIVISOR, OUTPUT_SCALE)

VERSION = 0x7AF32F20
ARCHITECTURE_HASH = 0x1C102EEC
TRANSFORMER_HASH = 0x7F2344B8
STACK_HASH = 0x63336A54
L2_INPUTS = 32                       # the second layer's rows are padded to 32 inputs
BIAS_SCALE = ACTIVATION * HIDDEN_SHIFT
ROUNDING = HIDDEN_SHIFT // 2         # makes the engine's shift round instead of floor
PAWN = 208


def quantise_array(name, values, scale, dtype, report, offset=0, limits=None):
    """values x scale + offset rounded to dtype, clipped to limits (default: dtype's range)."""
    info = np.iinfo(dtype)
    low, high = limits or (info.min, info.max)
    q = np.rint(values.astype(np.float64) * scale) + offset
    clipped = int(((q < low) | (q > high)).sum())
    report.append(f'{name}: {clipped} of {q.size} clipped to {low}..{high} '
                  f'({100.0 * clipped / q.size:.4f}%), largest {np.abs(values).max():.4f}')
    return np.clip(q, low, high).astype(dtype)


# The engine updates its accumulators from a byte copy of the transformer weights when all of
# them fit in a byte, which halves the memory those updates read; a trained network may have a
# few hundred weights just beyond a byte, and clipping them keeps that faster path.
BYTE_LIMITS = (np.iinfo(np.int8).min, np.iinfo(np.int8).max)


def quantise(model, byte_transformer=False):
    """Integer parameter arrays of the engine and a report of what had to be clipped; with
    byte_transformer the transformer weights are clipped to a byte."""
    report = []
    ft = model.folded_transformer().numpy()
    net = {
        'ft_bias': quantise_array('transformer biases', model.ft_bias.detach().numpy(),
                                  ACTIVATION, np.int16, report),
        'ft_weights': quantise_array('transformer weights', ft[:, :HALF], ACTIVATION, np.int16, report,
                                     limits=BYTE_LIMITS if byte_transformer else None),
        'psqt': quantise_array('PSQT weights', ft[:, HALF:], BIAS_SCALE, np.int32, report),
    }
    l1w = model.l1.weight.detach().numpy().reshape(STACKS, L1, 2 * HALF)
    l1b = model.l1.bias.detach().numpy().reshape(STACKS, L1)
    l2w = model.l2.weight.detach().numpy().reshape(STACKS, L2, L1)
    l2b = model.l2.bias.detach().numpy().reshape(STACKS, L2)
    ow = model.out.weight.detach().numpy().reshape(STACKS, L2)
    ob = model.out.bias.detach().numpy().reshape(STACKS, 1)
    net['l1_weights'] = quantise_array('layer 1 weights', l1w, HIDDEN_SHIFT, np.int8, report)
    net['l1_bias'] = quantise_array('layer 1 biases', l1b, BIAS_SCALE, np.int32, report, ROUNDING)
    padded = np.zeros((STACKS, L2, L2_INPUTS), dtype=np.float64)
    padded[:, :, :L1] = l2w
    net['l2_weights'] = quantise_array('layer 2 weights', padded, HIDDEN_SHIFT, np.int8, report)
    net['l2_bias'] = quantise_array('layer 2 biases', l2b, BIAS_SCALE, np.int32, report, ROUNDING)
    net['out_weights'] = quantise_array('output weights', ow, HIDDEN_SHIFT, np.int8, report)
    net['out_bias'] = quantise_array('output biases', ob, BIAS_SCALE, np.int32, report)
    return net, report


# Rounding the hidden weights one by one to the nearest grid point adds up to errors of tens of
# centipawns over 2048 inputs. Calibration instead rounds each weight while moving the error onto
# the weights not yet rounded, weighted by how the layer's inputs vary together on real positions
# (the inverse of their covariance), so that the layer's sums stay close to the float model's.
CALIBRATION_COUNT = 100000   # training positions
CALIBRATION_BATCH = 20000
CALIBRATION_DAMPING = 0.01   # share of the mean input energy added to every input: rare inputs
                             # keep weights near the float ones

# Per layer: the model's layer, the network's arrays, inputs, outputs, bias offset, and the
# stage of integer_stages that feeds it
CALIBRATED_LAYERS = (('l1', 'l1_weights', 'l1_bias', 2 * HALF, L1, ROUNDING, 1),
                     ('l2', 'l2_weights', 'l2_bias', L1, L2, ROUNDING, 2),
                     ('out', 'out_weights', 'out_bias', L2, 1, 0, 3))


def calibration_sample(records, count, held_out=None, seed=1):
    """Up to count records, drawn from all but the held_out last ones (by default the trainer's
    held-out share), so that the export check stays on positions never calibrated on."""
    if held_out is None:
        held_out = nnue_data.held_out_count(len(records))
    usable = max(0, len(records) - held_out)
    count = min(count, usable)
    picked = np.sort(np.random.default_rng(seed).choice(usable, count, replace=False))
    return np.asarray(records[picked])


def float_targets(model, inputs):
    """The float model's sums of the three layers, each row in its own bucket."""
    t = {k: torch.from_numpy(v) for k, v in inputs.items()}
    with torch.no_grad():
        _, _, h1, h2, out = model.stages(t)
    return h1.numpy().astype(np.float64), h2.numpy().astype(np.float64), out.numpy()[:, None].astype(np.float64)


def calibration_batches(model, sample):
    """The sample's inputs in batches, each with the float model's layer sums (which no rounding
    changes, so every layer's pass reuses them)."""
    batches = []
    for start in range(0, len(sample), CALIBRATION_BATCH):
        inputs = nnue_data.batch_inputs(sample[start:start + CALIBRATION_BATCH])
        batches.append((inputs, float_targets(model, inputs)))
    return batches


def layer_statistics(net, batches, layer):
    """Per bucket: the products of the engine's inputs to the layer (as fractions of 127, with
    a constant input for the bias) with themselves and with the float model's sums."""
    _, _, _, inputs_dim, outputs_dim, _, stage = layer
    H = np.zeros((STACKS, inputs_dim + 1, inputs_dim + 1))
    XY = np.zeros((STACKS, inputs_dim + 1, outputs_dim))
    for inputs, targets in batches:
        x = integer_stages(net, inputs)[stage] / ACTIVATION
        x = np.concatenate([x, np.ones((len(x), 1))], axis=1)
        y = targets[stage - 1]
        for k in range(STACKS):
            rows = inputs['bucket'] == k
            H[k] += x[rows].T @ x[rows]
            XY[k] += x[rows].T @ y[rows]
    return H, XY


def compensated_rounding(H, XY, weights, bias, scale):
    """Weights on the grid 1/scale and a bias for one bucket (the bias column last, unrounded)."""
    n = H.shape[0]
    damping = CALIBRATION_DAMPING * max(float(np.mean(np.diag(H))), 1e-9) + 1e-9
    H = H + damping * np.eye(n)
    current = np.concatenate([weights, bias[:, None]], axis=1)
    # Best float weights for the engine's inputs, which carry the transformer's rounding
    W = np.linalg.solve(H, XY + damping * current.T).T
    U = np.linalg.cholesky(np.linalg.inv(H)).T
    for i in range(n - 1):
        q = np.clip(np.rint(W[:, i] * scale), -128, 127) / scale
        error = (W[:, i] - q) / U[i, i]
        W[:, i:] -= error[:, None] * U[i, i:][None, :]
        W[:, i] = q
    return W[:, :-1], W[:, -1]


def calibrate(model, net, records, count=CALIBRATION_COUNT, held_out=None):
    """Replaces the hidden layers' plain rounding in net by compensated rounding over count
    training positions of records, layer by layer (each layer sees the rounded ones before it).
    Returns the number of positions used."""
    sample = calibration_sample(records, count, held_out)
    if len(sample) == 0:
        return 0
    batches = calibration_batches(model, sample)
    for layer in CALIBRATED_LAYERS:
        name, weights_name, bias_name, inputs_dim, outputs_dim, offset, _ = layer
        H, XY = layer_statistics(net, batches, layer)
        float_weights = getattr(model, name).weight.detach().numpy().astype(np.float64)
        float_weights = float_weights.reshape(STACKS, outputs_dim, inputs_dim)
        float_biases = getattr(model, name).bias.detach().numpy().astype(np.float64).reshape(STACKS, outputs_dim)
        for k in range(STACKS):
            w, b = compensated_rounding(H[k], XY[k], float_weights[k], float_biases[k], HIDDEN_SHIFT)
            net[weights_name][k].reshape(outputs_dim, -1)[:, :inputs_dim] = np.rint(w * HIDDEN_SHIFT)
            net[bias_name][k].reshape(outputs_dim)[:] = np.rint(b * BIAS_SCALE) + offset
    return len(sample)


def network_bytes(net, description):
    desc = description.encode('utf-8')
    parts = [struct.pack('<III', VERSION, ARCHITECTURE_HASH, len(desc)), desc,
             struct.pack('<I', TRANSFORMER_HASH),
             net['ft_bias'].astype('<i2').tobytes(), net['ft_weights'].astype('<i2').tobytes(),
             net['psqt'].astype('<i4').tobytes()]
    for s in range(STACKS):
        parts += [struct.pack('<I', STACK_HASH),
                  net['l1_bias'][s].astype('<i4').tobytes(), net['l1_weights'][s].astype('i1').tobytes(),
                  net['l2_bias'][s].astype('<i4').tobytes(), net['l2_weights'][s].astype('i1').tobytes(),
                  net['out_bias'][s].astype('<i4').tobytes(), net['out_weights'][s].astype('i1').tobytes()]
    return b''.join(parts)


def write_network(directory, net, description, name=None):
    """Writes the file (through a temporary name) and returns its path; the default name is
    nn-<first 12 hex digits of its SHA-256>.nnue."""
    data = network_bytes(net, description)
    name = name or 'nn-' + hashlib.sha256(data).hexdigest()[:12] + '.nnue'
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    tmp = path + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(data)
    os.replace(tmp, path)
    return path


def read_network(path):
    """The integer arrays and description of a network file; raises ValueError if it is not one."""
    with open(path, 'rb') as f:
        data = f.read()
    pos = 0

    def take(count, dtype):
        nonlocal pos
        size = count * np.dtype(dtype).itemsize
        if pos + size > len(data):
            raise ValueError('truncated network file')
        arr = np.frombuffer(data, dtype=dtype, count=count, offset=pos)
        pos += size
        return arr

    version, arch, n = take(3, '<u4')
    if version != VERSION or arch != ARCHITECTURE_HASH:
        raise ValueError('not a network of this architecture')
    description = take(n, 'u1').tobytes().decode('utf-8', 'replace')
    if take(1, '<u4')[0] != TRANSFORMER_HASH:
        raise ValueError('bad transformer hash')
    net = {'ft_bias': take(HALF, '<i2'),
           'ft_weights': take(FEATURES * HALF, '<i2').reshape(FEATURES, HALF),
           'psqt': take(FEATURES * 8, '<i4').reshape(FEATURES, 8)}
    stacks = {k: [] for k in ('l1_bias', 'l1_weights', 'l2_bias', 'l2_weights', 'out_bias', 'out_weights')}
    for _ in range(STACKS):
        if take(1, '<u4')[0] != STACK_HASH:
            raise ValueError('bad layer-stack hash')
        stacks['l1_bias'].append(take(L1, '<i4'))
        stacks['l1_weights'].append(take(L1 * 2 * HALF, 'i1').reshape(L1, 2 * HALF))
        stacks['l2_bias'].append(take(L2, '<i4'))
        stacks['l2_weights'].append(take(L2 * L2_INPUTS, 'i1').reshape(L2, L2_INPUTS))
        stacks['out_bias'].append(take(1, '<i4'))
        stacks['out_weights'].append(take(L2, 'i1'))
    if pos != len(data):
        raise ValueError('bytes after the last layer stack')
    net.update({k: np.stack(v) for k, v in stacks.items()})
    return net, description


def dequantise(net):
    """A float model whose export gives back exactly the integers of net, so that training
    can go on from a shipped network file. The shared block is the mean over the king
    buckets and the bucket tables hold what differs from it."""
    model = Network()

    def put(param, values):
        param.copy_(torch.from_numpy(np.asarray(values, np.float64)).float().view_as(param))

    with torch.no_grad():
        put(model.ft_bias, net['ft_bias'] / ACTIVATION)
        for table, factor, values in ((model.ft, model.factor, net['ft_weights'] / ACTIVATION),
                                      (model.ft_psqt, model.factor_psqt, net['psqt'] / BIAS_SCALE)):
            by_bucket = values.reshape(-1, PIECE_SQUARES, values.shape[1])
            shared = by_bucket.mean(axis=0)
            put(factor.weight, shared)
            put(table.weight, by_bucket - shared)
        put(model.l1.weight, net['l1_weights'] / HIDDEN_SHIFT)
        put(model.l1.bias, (net['l1_bias'] - ROUNDING) / BIAS_SCALE)
        put(model.l2.weight, net['l2_weights'][:, :, :L1] / HIDDEN_SHIFT)
        put(model.l2.bias, (net['l2_bias'] - ROUNDING) / BIAS_SCALE)
        put(model.out.weight, net['out_weights'] / HIDDEN_SHIFT)
        put(model.out.bias, net['out_bias'] / BIAS_SCALE)
    return model


def integer_eval(net, inputs):
    """The engine's unadjusted network value (engine units, side to move) for a batch."""
    p, _, _, _, out = integer_stages(net, inputs)
    return np.trunc((p + out) / OUTPUT_DIVISOR).astype(np.int64)


def integer_stages(net, inputs):
    """The engine's halved material estimate, clamped transformer output (0..127), clamped
    outputs of the two hidden layers and output sum, for a batch."""
    offsets = inputs['offsets']

    def summed(table, idx):
        return np.add.reduceat(table[idx].astype(np.int64), offsets, axis=0)

    bias = net['ft_bias'].astype(np.int64)
    acc_us = bias + summed(net['ft_weights'], inputs['us'])
    acc_them = bias + summed(net['ft_weights'], inputs['them'])
    assert np.abs(acc_us).max(initial=0) < 32768 and np.abs(acc_them).max(initial=0) < 32768
    b = inputs['bucket']
    rows = np.arange(len(b))
    p = summed(net['psqt'], inputs['us'])[rows, b] - summed(net['psqt'], inputs['them'])[rows, b]
    p = np.trunc(p / 2).astype(np.int64)
    x = np.concatenate([np.clip(acc_us, 0, 127), np.clip(acc_them, 0, 127)], axis=1)
    l1 = net['l1_bias'][b].astype(np.int64) + np.einsum('nij,nj->ni', net['l1_weights'][b].astype(np.int64), x)
    c1 = np.clip(l1 >> 6, 0, 127)
    c1 = np.concatenate([c1, np.zeros((len(b), L2_INPUTS - L1), np.int64)], axis=1)
    l2 = net['l2_bias'][b].astype(np.int64) + np.einsum('nij,nj->ni', net['l2_weights'][b].astype(np.int64), c1)
    c2 = np.clip(l2 >> 6, 0, 127)
    out = net['out_bias'][b][:, 0].astype(np.int64) + (net['out_weights'][b].astype(np.int64) * c2).sum(axis=1)
    return p, x, c1[:, :L1], c2, out


def float_eval(model, inputs):
    t = {k: torch.from_numpy(v) for k, v in inputs.items()}
    with torch.no_grad():
        y = model(t)
    return y.numpy().astype(np.float64) * OUTPUT_SCALE


def engine_eval(neteval, network, records, count):
    """The engine's own values of the last count records, through talox_neteval."""
    out = subprocess.run([neteval, network, records, str(count)], check=True,
                         capture_output=True, text=True).stdout
    return np.array([int(v) for v in out.split()], dtype=np.int64)


def difference_report(name, reference, values):
    d = np.abs(np.asarray(values, np.float64) - reference) * 100 / PAWN
    return f'{name} vs float model on {len(d)} positions: mean {d.mean():.2f} cp, largest {d.max():.2f} cp'


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument('model', help='weights saved by train.py (best.pt) or talox_trainer (best.weights)')
    p.add_argument('--out-dir', default='.')
    p.add_argument('--name', help='file name (default nn-<sha256 prefix>.nnue)')
    p.add_argument('--description', default='Talox network')
    p.add_argument('--check-data', help='records whose last --check-count positions (the trainer holds '
                   'them out) compare the float model with the integer network')
    p.add_argument('--check-count', type=int, default=2000)
    p.add_argument('--calibrate', metavar='DATA',
                   help='training records (the trainer\'s held-out end is left out) whose positions '
                   'guide the rounding of the hidden layers; without it every weight is rounded to nearest')
    p.add_argument('--calibrate-count', type=int, default=CALIBRATION_COUNT)
    p.add_argument('--calibrate-held-out', type=int,
                   help='records at the end of DATA never calibrated on (default 2%%, as the trainer)')
    p.add_argument('--wide-transformer', action='store_true',
                   help='keep transformer weights beyond a byte (by default they are clipped to a '
                   'byte, which the engine updates about 8%% faster)')
    p.add_argument('--neteval', help='talox_neteval binary: also compare the engine\'s own evaluation')
    args = p.parse_args(argv)

    model = Network()
    model.load_state_dict(nnue_weights.state_dict(args.model))
    model.eval()
    net, report = quantise(model, byte_transformer=not args.wide_transformer)
    for line in report:
        print('export: ' + line, file=sys.stderr)
    if args.calibrate:
        used = calibrate(model, net, nnue_data.open_records(args.calibrate), args.calibrate_count,
                         args.calibrate_held_out)
        if used:
            print(f'export: hidden layers rounded with compensation over {used} training positions', file=sys.stderr)
        else:
            print(f'export: no training positions in {args.calibrate}; every weight rounded to nearest',
                  file=sys.stderr)
    path = write_network(args.out_dir, net, args.description, args.name)
    print(f'export: wrote {path}', file=sys.stderr)
    if args.check_data:
        records = nnue_data.open_records(args.check_data)
        sample = np.asarray(records[-min(args.check_count, len(records)):])
        inputs = nnue_data.batch_inputs(sample)
        reference = float_eval(model, inputs)
        integer = integer_eval(read_network(path)[0], inputs)
        print('export: ' + difference_report('integer reference', reference, integer), file=sys.stderr)
        if args.neteval:
            engine = engine_eval(args.neteval, path, args.check_data, len(sample))
            print('export: ' + difference_report('engine evaluation', reference, engine), file=sys.stderr)
            mismatches = int((engine != integer).sum())
            print(f'export: engine and integer reference differ on {mismatches} of {len(engine)} positions',
                  file=sys.stderr)
            if mismatches:
                raise SystemExit('export: the engine reads the network differently from the exporter')
    print(path)


if __name__ == '__main__':
    main()
