"""The network of the engine in floating point, with a factorised feature transformer.

Scales, chosen so that export is a plain multiplication (see nnue_export.py):
  transformer output a = accumulator / 127, clamped to [0, 1]
  hidden layers y = W x + b with activations clamped to [0, 1] (engine: (sum >> 6) / 127)
  model output y is in units of OUTPUT_SCALE engine units: eval = OUTPUT_SCALE * y,
  y = (psqt_us - psqt_them) / 2 + stack output
"""
import torch
from torch import nn

from nnue_data import FEATURES, PIECE_SQUARES

HALF = 1024
PSQT_BUCKETS = 8
STACKS = 8
L1, L2 = 8, 32
ACTIVATION = 127          # engine integer of a float activation of 1.0
HIDDEN_SHIFT = 64         # the engine shifts hidden sums right by 6
OUTPUT_DIVISOR = 16       # the engine divides the final sum by 16
OUTPUT_SCALE = ACTIVATION * HIDDEN_SHIFT / OUTPUT_DIVISOR   # engine units per model unit: 508
BIAS_SCALE = ACTIVATION * HIDDEN_SHIFT    # hidden biases are sums of weight x activation


def on_grid(values, scale):
    """The values rounded as export rounds them; the gradient passes through unchanged."""
    return values + (torch.round(values * scale) / scale - values).detach()


class Network(nn.Module):
    def __init__(self):
        super().__init__()
        # When set, the forward pass rounds parameters and activations to the engine's integer
        # grids, so that training can correct the error of export
        self.quantised = False
        # Accumulator and PSQT parts in separate tables: slicing one wide output costs more
        self.ft = nn.EmbeddingBag(FEATURES, HALF, mode='sum')
        self.ft_psqt = nn.EmbeddingBag(FEATURES, PSQT_BUCKETS, mode='sum')
        self.factor = nn.EmbeddingBag(PIECE_SQUARES, HALF, mode='sum')
        self.factor_psqt = nn.EmbeddingBag(PIECE_SQUARES, PSQT_BUCKETS, mode='sum')
        self.ft_bias = nn.Parameter(torch.zeros(HALF))
        self.l1 = nn.Linear(2 * HALF, L1 * STACKS)
        self.l2 = nn.Linear(L1, L2 * STACKS)
        self.out = nn.Linear(L2, STACKS)
        with torch.no_grad():
            self.ft.weight.normal_(0, 0.01)
            self.factor.weight.normal_(0, 0.01)
            self.ft_psqt.weight.zero_()
            self.factor_psqt.weight.zero_()
            # Rough piece values (model units) to start the material estimate from: P N B R Q
            values = [0.41, 1.6, 1.7, 2.6, 5.1]
            for i, v in enumerate(values):
                self.factor_psqt.weight[128 * i:128 * i + 64] = v
                self.factor_psqt.weight[128 * i + 64:128 * i + 128] = -v
            self.ft_bias.fill_(0.1)

    def folded(self, table, factor):
        """The king-bucket table with the shared piece-square block added in: one lookup per
        feature instead of two, and the block's gradient is the sum over the buckets."""
        width = table.weight.shape[1]
        return (table.weight.view(-1, PIECE_SQUARES, width) + factor.weight[None]).view(-1, width)

    def transform(self, idx, offsets, weights, bias, psqt_weights):
        acc = nn.functional.embedding_bag(idx, weights, offsets, mode='sum') + bias
        psqt = nn.functional.embedding_bag(idx, psqt_weights, offsets, mode='sum')
        return acc, psqt

    def forward(self, b):
        """Model output for a batch of nnue_data.batch_inputs (as tensors)."""
        psqt, _, _, _, out = self.stages(b)
        return out + psqt

    def stages(self, b):
        """The material estimate, the clamped transformer output and the sums of the three
        layers (of each row's own bucket, before clamping)."""
        bucket = b['bucket']
        weights = self.folded(self.ft, self.factor)
        bias = self.ft_bias
        if self.quantised:
            weights, bias = on_grid(weights, ACTIVATION), on_grid(bias, ACTIVATION)
        psqt_weights = self.folded(self.ft_psqt, self.factor_psqt)
        a_us, p_us = self.transform(b['us'], b['offsets'], weights, bias, psqt_weights)
        a_them, p_them = self.transform(b['them'], b['offsets'], weights, bias, psqt_weights)
        psqt = (p_us - p_them).gather(1, bucket[:, None]) / 2
        x = torch.cat([a_us, a_them], dim=1).clamp(0, 1)
        rows = torch.arange(len(bucket))
        h1 = self.hidden(self.l1, x).view(-1, STACKS, L1)[rows, bucket]
        h2 = self.hidden(self.l2, self.activation(h1.clamp(0, 1))).view(-1, STACKS, L2)[rows, bucket]
        out = self.hidden(self.out, self.activation(h2.clamp(0, 1)))[rows, bucket]
        return psqt[:, 0], x, h1, h2, out

    def hidden(self, layer, x):
        if not self.quantised:
            return layer(x)
        return nn.functional.linear(x, on_grid(layer.weight, HIDDEN_SHIFT), on_grid(layer.bias, BIAS_SCALE))

    def activation(self, x):
        # The engine keeps hidden activations as 127ths
        return on_grid(x, ACTIVATION) if self.quantised else x

    def folded_transformer(self):
        """Transformer weights (1024 columns, then the 8 PSQT columns) with the shared
        piece-square block added into every king bucket."""
        with torch.no_grad():
            return torch.cat([self.folded(self.ft, self.factor),
                              self.folded(self.ft_psqt, self.factor_psqt)], dim=1)
