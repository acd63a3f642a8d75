#!/usr/bin/python3
"""Trains the engine's network on talox_datagen records.

The loss compares win probabilities: the model's evaluation and the search score both go
through a sigmoid, and the target mixes the score's probability with the game result."""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nnue_data
from nnue_model import Network, OUTPUT_SCALE, HIDDEN_SHIFT, ACTIVATION

SIGMOID_SCALE = 832.0          # engine units: about four pawns of 208
MAX_HIDDEN_WEIGHT = ACTIVATION / HIDDEN_SHIFT   # int8 range after export
PROGRESS_SECONDS = 2.0


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument('data', nargs='+', help='record files written by talox_datagen')
    p.add_argument('--run', required=True, help='directory for checkpoints and the log')
    p.add_argument('--epochs', type=int, default=10)
    p.add_argument('--batch', type=int, default=16384)
    p.add_argument('--lr', type=float, default=1e-3)
    p.add_argument('--lr-decay', type=float, default=0.7, help='factor per epoch')
    p.add_argument('--lr-final', type=float, default=0.0,
                   help='instead of --lr-decay: a half cosine from --lr in the first epoch to this in the last')
    p.add_argument('--late-batch', type=int, default=0, help='batches of this size from --late-from on')
    p.add_argument('--late-from', type=int, default=0, help='first epoch (from 1) of --late-batch')
    p.add_argument('--score-weight', type=float, default=1.0,
                   help='share of the search score in the target; the rest is the game result')
    p.add_argument('--val-fraction', type=float, default=nnue_data.VAL_FRACTION)
    p.add_argument('--threads', type=int, default=os.cpu_count())
    p.add_argument('--seed', type=int, default=1)
    p.add_argument('--resume', action='store_true', help='continue from the run\'s checkpoint')
    p.add_argument('--init', help='start from earlier weights: a run\'s best.pt or a network file')
    p.add_argument('--bucket-decay', type=float, default=0.0,
                   help='weight decay of the king-bucket tables only, pulling them towards the '
                   'shared piece-square block')
    p.add_argument('--loss-power', type=float, default=2.0,
                   help='descend the mean of |error|^X; the losses logged stay squared errors')
    p.add_argument('--sigmoid-scale', type=float, default=SIGMOID_SCALE,
                   help='engine units of the win probabilities\' sigmoid (about four pawns)')
    p.add_argument('--quantised', action='store_true',
                   help='train through the rounding of export (for fine-tuning a trained network)')
    args = p.parse_args(argv)
    if args.late_batch < 0 or (args.late_batch > 0) != (args.late_from >= 1):
        p.error('--late-batch and --late-from go together, both positive')
    if not 1 <= args.loss_power <= 4:
        p.error('--loss-power must lie in [1, 4]')
    if not 50 <= args.sigmoid_scale <= 5000:
        p.error('--sigmoid-scale must lie in [50, 5000]')
    return args


def epoch_batch(args, epoch):
    """The batch size of an epoch (counted from 0), as talox_trainer takes it."""
    return args.late_batch if args.late_batch > 0 and epoch + 1 >= args.late_from else args.batch


def epoch_lr(args, epoch):
    """The learning rate of an epoch, as talox_trainer computes it."""
    if args.lr_final <= 0:
        return args.lr * args.lr_decay ** epoch
    if args.epochs <= 1:
        return args.lr
    return args.lr_final + (args.lr - args.lr_final) * 0.5 * (1 + math.cos(math.pi * epoch / (args.epochs - 1)))


class Records:
    """Several memory-mapped record files seen as one array."""

    def __init__(self, paths):
        self.parts = [nnue_data.open_records(p) for p in paths]
        self.starts = np.cumsum([0] + [len(p) for p in self.parts])

    def __len__(self):
        return int(self.starts[-1])

    def take(self, idx):
        idx = np.sort(idx)
        out = []
        for i, part in enumerate(self.parts):
            lo, hi = np.searchsorted(idx, [self.starts[i], self.starts[i + 1]])
            if hi > lo:
                out.append(part[idx[lo:hi] - self.starts[i]])
        return np.concatenate(out)


def to_tensors(records):
    b = nnue_data.batch_inputs(records)
    return {k: torch.from_numpy(v) for k, v in b.items()}


def errors_of(model, batch, score_weight, sigmoid_scale=SIGMOID_SCALE):
    y = model(batch)
    pred = torch.sigmoid(y * OUTPUT_SCALE / sigmoid_scale)
    target = (score_weight * torch.sigmoid(batch['score'] / sigmoid_scale)
              + (1 - score_weight) * (batch['result'] + 1) / 2)
    return pred - target


def loss_of(model, batch, score_weight, sigmoid_scale=SIGMOID_SCALE):
    return (errors_of(model, batch, score_weight, sigmoid_scale) ** 2).mean()


def objective(errors, power):
    """What a step descends: the mean of |error|^power (the logged losses stay squared errors)."""
    return (errors ** 2).mean() if power == 2 else errors.abs().pow(power).mean()


def clamp_hidden(model):
    with torch.no_grad():
        for layer in (model.l1, model.l2, model.out):
            layer.weight.clamp_(-MAX_HIDDEN_WEIGHT, MAX_HIDDEN_WEIGHT)


def decay_buckets(model, amount):
    """Decoupled weight decay of what the king buckets add to the shared block: with data this
    small the bucket tables otherwise learn the training positions by heart."""
    if amount > 0:
        with torch.no_grad():
            model.ft.weight.mul_(1 - amount)
            model.ft_psqt.weight.mul_(1 - amount)


def validate(model, records, idx, batch_size, score_weight, sigmoid_scale=SIGMOID_SCALE):
    model.eval()
    total, count = 0.0, 0
    with torch.no_grad():
        for s in range(0, len(idx), batch_size):
            part = idx[s:s + batch_size]
            batch = to_tensors(records.take(part))
            total += loss_of(model, batch, score_weight, sigmoid_scale).item() * len(part)
            count += len(part)
    model.train()
    return total / max(count, 1)


def add_to_average(average, count, model):
    """The mean of the weights after each epoch: with data this small it generalises better
    than any single epoch's weights."""
    state = {k: v.detach().clone() for k, v in model.state_dict().items()}
    if average is None:
        return state
    return {k: (average[k] * count + state[k]) / (count + 1) for k in state}


def split(n, val_fraction):
    """Training and validation indices: the validation set is the end of the data (whole games)."""
    n_val = nnue_data.held_out_count(n, val_fraction)
    return np.arange(n - n_val), np.arange(n - n_val, n)


def fmt_time(seconds):
    seconds = int(seconds)
    return f'{seconds // 3600}h{seconds // 60 % 60:02d}m{seconds % 60:02d}s'


def initial_weights(path):
    """The state dict of a checkpoint (best.pt or the fast trainer's best.weights), or of a
    network file (.nnue) read back into floats."""
    if path.endswith('.nnue'):
        import nnue_export
        return nnue_export.dequantise(nnue_export.read_network(path)[0]).state_dict()
    import nnue_weights
    return nnue_weights.state_dict(path)


def train(args, log=print):
    torch.manual_seed(args.seed)
    torch.set_num_threads(max(1, args.threads))
    rng = np.random.default_rng(args.seed)
    os.makedirs(args.run, exist_ok=True)

    records = Records(args.data)
    if len(records) < 2:
        raise SystemExit('train: need at least two records')
    train_idx, val_idx = split(len(records), args.val_fraction)
    log(f'{len(records)} positions: {len(train_idx)} for training, {len(val_idx)} held out')

    model = Network()
    model.quantised = args.quantised
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda epoch: epoch_lr(args, epoch) / args.lr if args.lr > 0 else 1.0)
    checkpoint = os.path.join(args.run, 'checkpoint.pt')
    first_epoch, best = 0, float('inf')
    average, averaged = None, 0
    average_model = Network()
    average_model.quantised = args.quantised
    if args.init and not (args.resume and os.path.exists(checkpoint)):
        model.load_state_dict(initial_weights(args.init))
        log(f'weights from {args.init}')
    if args.resume and os.path.exists(checkpoint):
        state = torch.load(checkpoint)
        model.load_state_dict(state['model'])
        opt.load_state_dict(state['optimizer'])
        sched.load_state_dict(state['scheduler'])
        first_epoch, best = state['epoch'], state['best']
        average, averaged = state.get('average'), state.get('averaged', 0)
        log(f'resumed after epoch {first_epoch}')

    for epoch in range(first_epoch, args.epochs):
        batch = min(epoch_batch(args, epoch), max(len(train_idx), 1))
        steps = (len(train_idx) + batch - 1) // batch
        log(f'epoch {epoch + 1}/{args.epochs} learning rate {epoch_lr(args, epoch):.6g}, batch {batch}')
        order = rng.permutation(train_idx)
        start = last = time.time()
        running, seen = 0.0, 0
        for step in range(steps):
            part = order[step * batch:(step + 1) * batch]
            errors = errors_of(model, to_tensors(records.take(part)), args.score_weight, args.sigmoid_scale)
            loss = (errors.detach() ** 2).mean()
            opt.zero_grad(set_to_none=True)
            objective(errors, args.loss_power).backward()
            opt.step()
            clamp_hidden(model)
            decay_buckets(model, sched.get_last_lr()[0] * args.bucket_decay)
            running += loss.item() * len(part)
            seen += len(part)
            now = time.time()
            if now - last >= PROGRESS_SECONDS or step == steps - 1:
                last = now
                rate = seen / max(now - start, 1e-9)
                eta = (len(train_idx) - seen) / max(rate, 1e-9)
                log(f'epoch {epoch + 1}/{args.epochs} step {step + 1}/{steps} '
                    f'loss {running / seen:.5f} {rate:,.0f} pos/s epoch left {fmt_time(eta)}')
        sched.step()
        val = validate(model, records, val_idx, args.batch, args.score_weight, args.sigmoid_scale)
        elapsed = time.time() - start
        log(f'epoch {epoch + 1} done in {fmt_time(elapsed)}: train loss {running / max(seen, 1):.5f}, '
            f'validation loss {val:.5f}')
        if val < best:
            best = val
            torch.save(model.state_dict(), os.path.join(args.run, 'best.pt'))
        average, averaged = add_to_average(average, averaged, model), averaged + 1
        if averaged > 1:
            average_model.load_state_dict(average)
            val = validate(average_model, records, val_idx, args.batch, args.score_weight,
                           args.sigmoid_scale)
            log(f'mean of the weights after the last {averaged} epochs: validation loss {val:.5f}')
            if val < best:
                best = val
                torch.save(average, os.path.join(args.run, 'best.pt'))
        torch.save({'model': model.state_dict(), 'optimizer': opt.state_dict(),
                    'scheduler': sched.state_dict(), 'epoch': epoch + 1, 'best': best,
                    'average': average, 'averaged': averaged}, checkpoint)
    return best


def main(argv=None):
    args = parse_args(argv)
    log_path = os.path.join(args.run, 'train.log')
    os.makedirs(args.run, exist_ok=True)
    with open(log_path, 'a') as f:
        def log(line):
            print(line, file=sys.stderr, flush=True)
            f.write(line + '\n')
            f.flush()
        train(args, log)


if __name__ == '__main__':
    main()
