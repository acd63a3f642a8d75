"""Tests of the campaign's pictures (python3 -m unittest)."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plots

PNG_SIGNATURE = b'\x89PNG\r\n\x1a\n'

# A run interrupted in its second epoch and resumed: the log holds the progress lines of the
# broken epoch, then the epoch again, as both trainers write it
RESUMED_LOG = """1000000 positions: 980000 for training, 20000 held out
epoch 1/3 step 10/60 loss 0.01652 14,900 pos/s epoch left 0h00m50s
epoch 1 done in 0h01m06s: train loss 0.01500, validation loss 0.01242
epoch 2/3 step 20/60 loss 0.01400 15,000 pos/s epoch left 0h00m30s
resumed after epoch 1
epoch 2 done in 0h01m05s: train loss 0.01300, validation loss 0.01150
mean of the weights after the last 2 epochs: validation loss 0.01120
epoch 3 done in 0h01m04s: train loss 0.01250, validation loss 0.01140
mean of the weights after the last 3 epochs: validation loss 0.01100
"""


class TrainLog(unittest.TestCase):
    def test_each_finished_epoch_once_with_the_mean_of_the_weights(self):
        self.assertEqual(plots.parse_train_log(RESUMED_LOG), [
            (1, 0.015, 0.01242, None),
            (2, 0.013, 0.0115, 0.0112),
            (3, 0.0125, 0.0114, 0.011),
        ])

    def test_an_epoch_logged_again_counts_with_its_last_figures(self):
        again = RESUMED_LOG + 'epoch 3 done in 0h01m00s: train loss 0.01200, validation loss 0.01130\n'
        self.assertEqual(plots.parse_train_log(again)[-1], (3, 0.012, 0.0113, None))

    def test_picture_of_a_log_and_refusal_of_a_log_without_epochs(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, 'train.log')
            with open(log, 'w') as f:
                f.write(RESUMED_LOG)
            out = os.path.join(d, 'loss.png')
            self.assertEqual(plots.plot_losses(log, out), 3)
            with open(out, 'rb') as f:
                self.assertEqual(f.read(8), PNG_SIGNATURE)
            with open(log, 'w') as f:
                f.write(RESUMED_LOG.splitlines()[0] + '\n')
            os.remove(out)
            with self.assertRaisesRegex(ValueError, 'no finished epoch'):
                plots.plot_losses(log, out)
            self.assertEqual(os.listdir(d), ['train.log'])


class Generations(unittest.TestCase):
    HEADER = 'generation,series,shipped,games,elo,low,high\n'

    def write(self, d, rows):
        path = os.path.join(d, 'g.csv')
        with open(path, 'w') as f:
            f.write(self.HEADER + rows)
        return path

    def test_bad_rows_are_named_by_line(self):
        cases = [
            ('gen1,vs a,yes,100,12,-5,30\ngen2,vs a,yes,many,1,0,2\n', 'line 3'),
            ('gen1,vs a,yes,100,40,-5,30\n', 'line 2: Elo 40.0 outside its interval'),
            ('gen1,vs a,yes,100,12\n', 'line 2'),
        ]
        with tempfile.TemporaryDirectory() as d:
            for rows, message in cases:
                with self.subTest(rows=rows), self.assertRaisesRegex(ValueError, message):
                    plots.read_generations(self.write(d, rows))

    def test_the_projects_results_draw(self):
        rows = plots.read_generations(plots.GENERATIONS_CSV)
        self.assertTrue(any(r['generation'] == 'gen11T' and r['shipped'] for r in rows))
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, 'g.png')
            self.assertEqual(plots.plot_generations(plots.GENERATIONS_CSV, out), len(rows))
            with open(out, 'rb') as f:
                self.assertEqual(f.read(8), PNG_SIGNATURE)


if __name__ == '__main__':
    unittest.main()
