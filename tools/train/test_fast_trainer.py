"""The fast trainer (tools/trainer, talox_trainer) against the PyTorch model and train.py.

Runs when TALOX_TRAINER names the binary (tests/network_pipeline_test.cpp sets it)."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nnue_data
import nnue_export
import nnue_weights
import train
from nnue_model import Network

TRAINER = os.environ.get('TALOX_TRAINER')


def random_records(rng, count):
    """Positions of 2 to 32 pieces (all material buckets), kings anywhere, pawns off the back
    ranks, with scores of both signs and all results."""
    recs = []
    for _ in range(count):
        squares = rng.permutation(64)
        board = [0] * 64
        board[squares[0]], board[squares[1]] = 6, 14
        for sq in squares[2:int(rng.integers(2, 33))]:
            piece = int(rng.choice([1, 2, 3, 4, 5, 9, 10, 11, 12, 13]))
            if piece in (1, 9) and sq // 8 in (0, 7):
                piece += 1
            board[sq] = piece
        recs.append(nnue_data.pack_board(board, int(rng.integers(2)), int(rng.integers(-900, 900)),
                                         0, int(rng.integers(-1, 2))))
    return np.concatenate(recs)


@unittest.skipUnless(TRAINER, 'TALOX_TRAINER is not set')
class FastTrainer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        self.records = random_records(np.random.default_rng(11), 300)
        self.data = os.path.join(self.d, 'data.bin')
        self.records.tofile(self.data)

    def tearDown(self):
        self.dir.cleanup()

    def trainer(self, run, *options, check=True):
        r = subprocess.run([TRAINER, self.data, '--run', os.path.join(self.d, run), '--threads', '3',
                            *options], capture_output=True, text=True)
        if check:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def test_one_step_is_the_pytorch_step(self):
        # The squared error, and a higher power of it with a steeper sigmoid
        for power, scale in ((2.0, train.SIGMOID_SCALE), (2.5, 600.0)):
            with self.subTest(power=power, scale=scale):
                self.check_one_step(power, scale)

    def check_one_step(self, power, scale):
        torch.manual_seed(5)
        model = Network()
        with torch.no_grad():
            model.ft.weight.normal_(0, 0.05)
        start = os.path.join(self.d, 'start.weights')
        nnue_weights.write(start, {k: v.numpy() for k, v in model.state_dict().items()})
        lr, decay, score_weight = 1e-3, 16, 0.7
        run = f'run{power}'
        out = self.trainer(run, '--init', start, '--epochs', '1', '--batch', '1000', '--lr', str(lr),
                           '--bucket-decay', str(decay), '--score-weight', str(score_weight),
                           '--loss-power', str(power), '--sigmoid-scale', str(scale)).stderr
        native = nnue_weights.state_dict(os.path.join(self.d, run, 'best.weights'))

        n_train = len(self.records) - nnue_data.held_out_count(len(self.records))
        batch = train.to_tensors(self.records[:n_train])
        opt = torch.optim.Adam(model.parameters(), lr=lr)
        errors = train.errors_of(model, batch, score_weight, scale)
        train.objective(errors, power).backward()
        grads = {k: p.grad.clone() for k, p in model.named_parameters()}
        opt.step()
        train.clamp_hidden(model)
        train.decay_buckets(model, lr * decay)

        for name, expected in model.state_dict().items():
            g = grads[name].abs()
            # Where the gradient is clear, Adam's first step is the same; where it is a sum that
            # nearly cancels, rounding may change it (the trainer keeps the transformer outputs'
            # gradients in bfloat16)
            clear = g > 1e-2 * g.max()
            diff = (native[name] - expected).abs()
            self.assertGreater(int(clear.sum()), 0.25 * int((g > 0).sum()), name)
            self.assertLess(diff[clear].max().item(), 2e-5, name)
            self.assertLessEqual(diff.max().item(), 2.01 * lr, name)

        # The logged losses are the model's squared errors, whatever the power
        self.assertAlmostEqual(float(re.search(r'train loss (\d\.\d+)', out).group(1)),
                               (errors.detach() ** 2).mean().item(), places=5)
        model.load_state_dict(native)
        val = train.validate(model, train.Records([self.data]), np.arange(n_train, len(self.records)),
                             1000, score_weight, scale)
        logged = float(re.search(r'validation loss (\d\.\d+)', out).group(1))
        self.assertAlmostEqual(logged, val, places=5)

    def test_resumed_run_equals_an_uninterrupted_one(self):
        options = ['--batch', '64', '--lr', '2e-3', '--lr-decay', '0.5', '--bucket-decay', '20']
        self.trainer('straight', '--epochs', '2', *options)
        self.trainer('resumed', '--epochs', '1', *options)
        out = self.trainer('resumed', '--epochs', '2', '--resume', *options).stderr
        self.assertIn('resumed after epoch 1', out)
        straight = nnue_weights.read(os.path.join(self.d, 'straight', 'checkpoint.weights'))
        resumed = nnue_weights.read(os.path.join(self.d, 'resumed', 'checkpoint.weights'))
        self.assertEqual(sorted(straight), sorted(resumed))
        self.assertIn('average/ft.weight', straight)
        for name in straight:
            np.testing.assert_array_equal(straight[name], resumed[name], err_msg=name)

    def test_starts_from_a_network_file(self):
        torch.manual_seed(7)
        model = Network()
        with torch.no_grad():
            model.ft.weight.normal_(0, 0.1)
            model.ft_psqt.weight.normal_(0, 0.1)
        net, _ = nnue_export.quantise(model)
        path = nnue_export.write_network(self.d, net, 'start', 'start.nnue')
        self.trainer('run', '--init', path, '--epochs', '1', '--lr', '0')
        native = nnue_weights.state_dict(os.path.join(self.d, 'run', 'best.weights'))
        for name, expected in nnue_export.dequantise(net).state_dict().items():
            np.testing.assert_allclose(native[name], expected, atol=1e-6, err_msg=name)

    def test_learning_rate_and_batch_schedules_match_train_py(self):
        # The exponential default, the half cosine (a one-epoch run keeps --lr) and a larger batch late
        cases = [
            ['--epochs', '3', '--lr', '1e-3', '--lr-decay', '0.5'],
            ['--epochs', '4', '--lr', '1e-3', '--lr-final', '1e-4'],
            ['--epochs', '1', '--lr', '2e-3', '--lr-final', '1e-4'],
            ['--epochs', '3', '--lr', '1e-3', '--late-batch', '100', '--late-from', '2'],
        ]
        for n, options in enumerate(cases):
            with self.subTest(options=options):
                out = self.trainer(f'run{n}', '--batch', '50', *options).stderr
                logged = re.findall(r'^epoch (\d+)/\d+ learning rate (\S+), batch (\d+)$', out, re.M)
                args = train.parse_args([self.data, '--run', 'unused', '--batch', '50', *options])
                self.assertEqual(len(logged), args.epochs, out)
                lrs = [train.epoch_lr(args, e) for e in range(args.epochs)]
                batches = [train.epoch_batch(args, e) for e in range(args.epochs)]
                np.testing.assert_allclose([float(x[1]) for x in logged], lrs, rtol=1e-5)
                self.assertEqual([int(x[2]) for x in logged], batches)
                # 294 training positions: the steps each epoch takes follow its batch
                for epoch, batch in enumerate(batches, start=1):
                    steps = -(-294 // batch)
                    self.assertIn(f'epoch {epoch}/{args.epochs} step {steps}/{steps} ', out)
                self.assertAlmostEqual(lrs[0], args.lr)
                if args.lr_final and args.epochs > 1:
                    self.assertAlmostEqual(lrs[-1], args.lr_final)
                    self.assertTrue(all(a > b for a, b in zip(lrs, lrs[1:])), lrs)
        self.assertEqual(batches, [50, 100, 100])
        r = self.trainer('bad', '--late-batch', '100', check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('--late-batch and --late-from go together', r.stderr)
        for flag, value in (('--loss-power', '0.5'), ('--sigmoid-scale', '0')):
            r = self.trainer('bad', flag, value, check=False)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(flag, r.stderr)

    def test_rejects_bad_input(self):
        broken = self.records.copy()
        broken['occupancy'][100] = 1            # one piece only: no kings
        broken.tofile(self.data)
        r = self.trainer('run', '--epochs', '1', check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('record 100 of ' + self.data + ' is not a position', r.stderr)
        with open(os.path.join(self.d, 'bad.weights'), 'wb') as f:
            f.write(nnue_weights.MAGIC + b'\xff\xff\xff\xff')
        r = self.trainer('run', '--init', os.path.join(self.d, 'bad.weights'), check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('--init:', r.stderr)


if __name__ == '__main__':
    unittest.main()
