"""Unit tests of the training pipeline's features, model and export (python3 -m unittest)."""
import os
import sys
import tempfile
import unittest

# The tests' matrices are small and ctest runs other tests beside them: one BLAS thread
# (set before numpy and torch load the library)
os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nnue_data
import nnue_export
from nnue_model import Network, OUTPUT_SCALE


def inputs_of(fens, score=0, result=0):
    recs = []
    for fen in fens:
        board, stm = nnue_data.board_from_fen(fen)
        recs.append(nnue_data.pack_board(board, stm, score, 0, result))
    return nnue_data.batch_inputs(np.concatenate(recs))


def small_world_records(rng, count):
    """Positions with both kings at home and a few knights and rooks on the middle ranks: few
    inputs vary, so that a small sample calibrates the rounding for the rest."""
    choices = [(sq, pc) for sq in range(16, 48) for pc in (2, 4, 10, 12)]
    recs = []
    for _ in range(count):
        board = [0] * 64
        board[4], board[60] = 6, 14
        for i in rng.choice(len(choices), int(rng.integers(1, 10)), replace=False):
            sq, pc = choices[i]
            board[sq] = pc
        recs.append(nnue_data.pack_board(board, int(rng.integers(2)), 0, 0, 0))
    return np.concatenate(recs)


def row(inputs, key, i):
    offsets = list(inputs['offsets']) + [len(inputs[key])]
    return set(inputs[key][offsets[i]:offsets[i + 1]].tolist())


class Features(unittest.TestCase):
    def test_king_orientation(self):
        # White king d1 is mirrored to e1 (bucket 31); Black king e8 is flipped to e1 (bucket 31)
        b = inputs_of(['4k3/8/8/8/8/8/8/3K4 w - - 0 1', '4k3/8/8/8/8/8/8/3K4 b - - 0 1'])
        white_view = row(b, 'us', 0)
        self.assertIn(4 + 640 + 704 * 31, white_view)           # own king d1 -> e1
        self.assertIn((60 ^ 7) + 640 + 704 * 31, white_view)    # black king e8 -> d8 in the mirror
        black_view = row(b, 'us', 1)
        self.assertIn(4 + 640 + 704 * 31, black_view)           # own king e8 -> e1
        self.assertIn((3 ^ 56) + 640 + 704 * 31, black_view)    # white king d1 -> d8
        self.assertEqual(list(b['bucket']), [0, 0])

    def test_planes(self):
        b = inputs_of(['4k3/8/8/8/8/8/4P3/4K3 w - - 0 1'])
        self.assertIn(12 + 0 + 704 * 31, row(b, 'us', 0))           # own pawn e2
        self.assertIn((12 ^ 56) + 64 + 704 * 31, row(b, "them", 0))  # enemy pawn, flipped view

    def test_record_round_trip(self):
        fen = 'r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3'
        board, stm = nnue_data.board_from_fen(fen)
        rec = nnue_data.pack_board(board, stm, -123, 4, -1, 2)
        self.assertEqual(nnue_data.boards(rec)[0].tolist(), board)
        self.assertEqual(int(rec['score'][0]), -123)
        self.assertEqual(int(nnue_data.batch_inputs(rec)['bucket'][0]), 7)


class Training(unittest.TestCase):
    def train_on(self, d, fens, *options):
        """Trains one epoch on the given positions in directory d; returns the saved best.pt."""
        import train
        recs = np.concatenate([nnue_data.pack_board(*nnue_data.board_from_fen(f), 100, 0, 1) for f in fens])
        data = os.path.join(d, 'data.bin')
        recs.tofile(data)
        args = train.parse_args([data, '--run', os.path.join(d, 'run'), '--epochs', '1', '--threads', '1',
                                 *options])
        train.train(args, log=lambda line: None)
        return torch.load(os.path.join(d, 'run', 'best.pt'))

    def test_init_starts_from_earlier_weights(self):
        fens = ['4k3/8/8/8/8/8/4P3/4K3 w - - 0 1', '4k3/8/8/8/8/8/4P3/4K3 b - - 0 1'] * 4
        with tempfile.TemporaryDirectory() as d:
            earlier = Network()
            with torch.no_grad():
                earlier.ft_bias.fill_(0.37)
            torch.save(earlier.state_dict(), os.path.join(d, 'earlier.pt'))
            trained = self.train_on(d, fens, '--lr', '0', '--init', os.path.join(d, 'earlier.pt'))
            self.assertTrue(torch.equal(trained['ft_bias'], earlier.ft_bias.detach()))

    def test_bucket_decay_leaves_the_shared_block(self):
        fens = ['4k3/8/8/8/8/8/4P3/4K3 w - - 0 1', '4k3/8/8/3n4/8/8/4P3/4K3 b - - 0 1'] * 4
        with tempfile.TemporaryDirectory() as d:
            # lr x decay = 1: the bucket tables are emptied at every step
            trained = self.train_on(d, fens, '--lr', '1e-3', '--bucket-decay', '1000')
            self.assertEqual(trained['ft.weight'].abs().max().item(), 0)
            self.assertEqual(trained['ft_psqt.weight'].abs().max().item(), 0)
            self.assertGreater(trained['factor.weight'].abs().max().item(), 0)
            self.assertGreater(trained['factor_psqt.weight'].abs().max().item(), 0)


class Export(unittest.TestCase):
    def setUp(self):
        torch.manual_seed(3)
        self.model = Network()
        # Parameters on the integer grids, so that only the engine's shifts round
        with torch.no_grad():
            for layer, spread in ((self.model.l1, 0.05), (self.model.l2, 0.5), (self.model.out, 0.5)):
                layer.weight.uniform_(-spread, spread).mul_(64).round_().div_(64)
                layer.bias.uniform_(-0.2, 0.2).mul_(8128).round_().div_(8128)
            self.model.ft.weight.normal_(0, 0.2).mul_(127).round_().div_(127)
            self.model.factor.weight.mul_(127).round_().div_(127)
            self.model.ft_psqt.weight.normal_(0, 0.1).mul_(8128).round_().div_(8128)
            self.model.factor_psqt.weight.mul_(8128).round_().div_(8128)
            self.model.ft_bias.mul_(127).round_().div_(127)
        self.fens = ['rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1',
                     '8/8/4k3/8/2R5/3K4/8/8 w - - 0 1',
                     'r3k2r/ppp2ppp/2n1bn2/3pp3/3PP3/2N1BN2/PPP2PPP/R3K2R w KQkq - 0 9']

    def test_file_layout_and_round_trip(self):
        net, report = nnue_export.quantise(self.model)
        with tempfile.TemporaryDirectory() as d:
            # the output directory is created when missing
            path = nnue_export.write_network(os.path.join(d, 'out'), net, 'unit test')
            self.assertEqual(os.path.getsize(path), 12 + 9 + 4 + 2048 + 46137344 + 720896 + 8 * 17608)
            self.assertRegex(os.path.basename(path), r'^nn-[0-9a-f]{12}\.nnue$')
            back, description = nnue_export.read_network(path)
            self.assertEqual(description, 'unit test')
            for k, v in net.items():
                np.testing.assert_array_equal(back[k].reshape(v.shape), v, err_msg=k)
            with open(path, 'ab') as f:
                f.write(b'\0')
            with self.assertRaises(ValueError):
                nnue_export.read_network(path)

    def test_byte_transformer_clips_only_the_weights_beyond_a_byte(self):
        with torch.no_grad():
            self.model.factor.weight[0, :4] = torch.tensor([1.2, -1.2, 0.5, -1.01])
        wide, _ = nnue_export.quantise(self.model)
        narrow, report = nnue_export.quantise(self.model, byte_transformer=True)
        beyond = (wide['ft_weights'] < -128) | (wide['ft_weights'] > 127)
        self.assertGreater(beyond.sum(), 0)
        self.assertEqual(narrow['ft_weights'].dtype, np.int16)
        self.assertTrue(((narrow['ft_weights'] >= -128) & (narrow['ft_weights'] <= 127)).all())
        np.testing.assert_array_equal(narrow['ft_weights'][~beyond], wide['ft_weights'][~beyond])
        np.testing.assert_array_equal(narrow['ft_weights'][beyond], np.sign(wide['ft_weights'][beyond]) * 127
                                      - (wide['ft_weights'][beyond] < 0))
        self.assertIn(f'transformer weights: {int(beyond.sum())} of', ' '.join(report))
        for k in ('ft_bias', 'psqt', 'l1_weights', 'out_bias'):
            np.testing.assert_array_equal(narrow[k], wide[k], err_msg=k)

    def test_network_file_reads_back_into_the_same_integers(self):
        net, _ = nnue_export.quantise(self.model)
        again, _ = nnue_export.quantise(nnue_export.dequantise(net))
        for k, v in net.items():
            np.testing.assert_array_equal(again[k], v, err_msg=k)
        b = inputs_of(self.fens)
        np.testing.assert_array_equal(nnue_export.integer_eval(again, b), nnue_export.integer_eval(net, b))

    def test_integer_network_follows_the_float_model(self):
        net, _ = nnue_export.quantise(self.model)
        b = inputs_of(self.fens)
        ref = nnue_export.float_eval(self.model, b)
        got = nnue_export.integer_eval(net, b)
        # Only the rounding of hidden activations to 127ths remains: a few engine units
        self.assertGreater(np.abs(ref).max(), 100)
        np.testing.assert_allclose(got, ref, atol=8)
        # Trained through the rounding, the float model is the engine's arithmetic
        self.model.quantised = True
        np.testing.assert_allclose(got, nnue_export.float_eval(self.model, b), atol=1.5)

    def test_calibration_rounds_closer_to_the_float_model(self):
        with torch.no_grad():
            self.model.l1.weight.add_(torch.empty_like(self.model.l1.weight).uniform_(-0.5 / 64, 0.5 / 64))
            self.model.l2.weight.add_(torch.empty_like(self.model.l2.weight).uniform_(-0.5 / 64, 0.5 / 64))
        rng = np.random.default_rng(5)
        calibration, held_out = small_world_records(rng, 3000), small_world_records(rng, 1000)
        b = nnue_data.batch_inputs(held_out)
        ref = nnue_export.float_eval(self.model, b)
        net, _ = nnue_export.quantise(self.model)
        plain = np.abs(nnue_export.integer_eval(net, b) - ref).mean()
        nnue_export.calibrate(self.model, net, calibration)
        calibrated = np.abs(nnue_export.integer_eval(net, b) - ref).mean()
        self.assertGreater(plain, 2)
        self.assertLess(calibrated, 0.6 * plain)
        # still the engine's integer types and grids
        self.assertEqual(net['l1_weights'].dtype, np.int8)
        self.assertEqual(net['l1_bias'].dtype, np.int32)

    def test_clipping_is_reported(self):
        with torch.no_grad():
            self.model.l1.weight[0, 0] = 5.0
        net, report = nnue_export.quantise(self.model)
        self.assertIn('layer 1 weights: 1 of 131072 clipped', '\n'.join(report))
        self.assertEqual(int(net['l1_weights'][0, 0, 0]), 127)

    def test_factor_is_folded_into_every_king_bucket(self):
        with torch.no_grad():
            self.model.factor.weight[5, 0] = 0.5
        folded = self.model.folded_transformer()
        for bucket in (0, 17, 31):
            self.assertAlmostEqual(float(folded[704 * bucket + 5, 0] - self.model.ft.weight[704 * bucket + 5, 0]),
                                   0.5, places=5)
        # The PSQT columns come last, folded the same way
        with torch.no_grad():
            self.model.factor_psqt.weight[7, 2] = 0.25
        folded = self.model.folded_transformer()
        self.assertAlmostEqual(float(folded[704 * 9 + 7, 1024 + 2] - self.model.ft_psqt.weight[704 * 9 + 7, 2]),
                               0.25, places=5)

    def test_output_scale_matches_the_engine(self):
        # A model output of 1.0 is 508 engine units: 127 x 64 / 16
        self.assertEqual(OUTPUT_SCALE, 508)


if __name__ == '__main__':
    unittest.main()
