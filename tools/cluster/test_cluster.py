"""The cluster end to end: a real scheduler and workers as separate processes on the loopback
address, self-play and an SPRT match through them with a worker killed in the middle, the TLS
path, and a worker of another build refusing its tasks.

Run as: test_cluster.py BUILD_DIR (ctest passes the build directory)."""
import glob
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, 'tools', 'train'))
import cluster_fixture  # noqa: E402
import nnue_data  # noqa: E402

BUILD = os.environ.get('TALOX_BUILD', os.path.join(REPO, 'build'))
PYTHON = sys.executable or '/usr/bin/python3'
PIPELINE = os.path.join(REPO, 'tools', 'train', 'pipeline.py')
MATCH = os.path.join(HERE, 'cluster_match.py')
OPENINGS = os.path.join(REPO, 'tools', 'match', 'fresh_openings.epd')
RUN_TIMEOUT_S = 120
SELFPLAY = ['--positions', '4000', '--shard-positions', '250', '--nodes', '200', '--datagen-only']


def shipped_network():
    """The shipped network as the build decompressed it, sent to the workers (one of which dies)."""
    return sorted(glob.glob(os.path.join(BUILD, 'network', 'nn-*.nnue')))[0]


def read_manifest(shard_dir):
    with open(os.path.join(shard_dir, 'done.tsv')) as f:
        return [line.rstrip('\n').split('\t') for line in f if line.strip()]


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ''


def wait_for(condition, process, what):
    deadline = time.monotonic() + RUN_TIMEOUT_S
    while not condition():
        if process.poll() is not None:
            raise AssertionError(f'the run ended before {what}: ' + process.stdout.read())
        if time.monotonic() > deadline:
            raise AssertionError('timed out waiting for ' + what)
        time.sleep(0.05)


def check_records(test, path):
    """Every record is a legal-looking position with a result and a side to move."""
    records = nnue_data.open_records(path)
    test.assertGreater(len(records), 0)
    boards = nnue_data.boards(records)
    test.assertTrue(np.all((boards == nnue_data.WHITE_KING).sum(axis=1) == 1))
    test.assertTrue(np.all((boards == nnue_data.BLACK_KING).sum(axis=1) == 1))
    occupancy = np.unpackbits(np.ascontiguousarray(records['occupancy']).view(np.uint8).reshape(-1, 8), axis=1)
    test.assertTrue(np.all(occupancy.sum(axis=1) <= 32))
    test.assertTrue(np.all(np.isin(records['result'], (-1, 0, 1))))
    test.assertTrue(np.all(np.isin(records['stm'], (0, 1))))
    test.assertTrue(np.all(records['reserved'] == 0))
    test.assertTrue(np.all(np.abs(records['score'].astype(int)) < 32000))


class ClusterWithAWorkerKilled(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='talox_cluster_')
        cls.cluster = cluster_fixture.LocalProcesses(cls.dir)
        cls.doomed = cls.cluster.add_worker(BUILD)
        cls.cluster.add_worker(BUILD)

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def start(self, cmd):
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=self.dir)

    def finish(self, process):
        out, _ = process.communicate(timeout=RUN_TIMEOUT_S)
        self.assertEqual(process.returncode, 0, out)
        return out

    def test_1_selfplay_shards_arrive_exactly_once(self):
        run = os.path.join(self.dir, 'selfplay')
        shards = os.path.join(run, 'data.bin.shards')
        p = self.start([PYTHON, PIPELINE, '--run', run, '--build', BUILD,
                        '--scheduler', self.cluster.address] + SELFPLAY)
        # Killed while it plays: it had finished a shard and took the next at once
        wait_for(lambda: os.path.exists(os.path.join(shards, 'done.tsv')) and len(read_manifest(shards)) >= 3,
                 p, 'three shards')
        self.cluster.kill(self.doomed)
        out = self.finish(p)

        manifest = read_manifest(shards)
        indices = sorted(int(m[0]) for m in manifest)
        self.assertEqual(indices, list(range(16)), out)
        self.assertEqual(len({m[4] for m in manifest}), 16, 'two shards with the same records')
        self.assertEqual(len({m[1] for m in manifest}), 16, 'two shards with the same seed')
        # data.bin is the shards in order, each whole
        with open(os.path.join(run, 'data.bin'), 'rb') as f:
            data = f.read()
        offset = 0
        for m in sorted(manifest, key=lambda m: int(m[0])):
            size = int(m[2]) * 32
            self.assertGreaterEqual(int(m[2]), 250)
            self.assertEqual(hashlib.sha256(data[offset:offset + size]).hexdigest(), m[4])
            offset += size
        self.assertEqual(offset, len(data))
        check_records(self, os.path.join(run, 'data.bin'))
        self.assertEqual([f for f in os.listdir(shards) if f.endswith('.bin')], [], 'shard files left over')

    def test_3_interrupted_run_resumes_with_the_missing_shards(self):
        run = os.path.join(self.dir, 'interrupted')
        shards = os.path.join(run, 'data.bin.shards')
        cmd = [PYTHON, PIPELINE, '--run', run, '--build', BUILD, '--scheduler', self.cluster.address] + SELFPLAY
        p = self.start(cmd)
        wait_for(lambda: os.path.exists(os.path.join(shards, 'done.tsv')) and len(read_manifest(shards)) >= 3,
                 p, 'three shards')
        p.kill()
        p.communicate()
        before = {m[0]: m[4] for m in read_manifest(shards)}
        self.assertLess(len(before), 16)

        out = self.finish(self.start(cmd))
        self.assertIn(f'{len(before)} already done', out)
        manifest = read_manifest(shards)
        self.assertEqual(sorted(int(m[0]) for m in manifest), list(range(16)), out)
        for m in manifest:   # the shards of the first start kept, not played again
            if m[0] in before:
                self.assertEqual(m[4], before[m[0]])
        self.assertEqual(os.path.getsize(os.path.join(run, 'data.bin')), 32 * sum(int(m[2]) for m in manifest))

    def test_2_sprt_match_counts_add_up(self):
        replacement = self.cluster.add_worker(BUILD)
        run = os.path.join(self.dir, 'match')
        pgn = os.path.join(run, 'match.pgn')
        p = self.start([PYTHON, MATCH, '--run', run, '--build', BUILD, '--scheduler', self.cluster.address,
                        '--openings', OPENINGS, '--games', '40', '--nodes', '300',
                        '--option', 'Experience Enabled=false', '--network1', shipped_network(),
                        '--option2', 'Use NNUE=false', '--name1', 'network', '--name2', 'classical',
                        '--sprt=-10,10'])
        wait_for(lambda: read_text(pgn).count('[Round ') >= 4, p, 'two pairs')
        self.cluster.kill(replacement)
        out = self.finish(p)

        score = re.search(r'Score of network vs classical: (\d+) - (\d+) - (\d+)  \[[\d.]+\] (\d+)', out)
        self.assertIsNotNone(score, out)
        wins, losses, draws, games = map(int, score.groups())
        penta = [int(n) for n in re.search(r'Pentanomial .*: (\d+), (\d+), (\d+), (\d+), (\d+)', out).groups()]
        self.assertEqual(wins + losses + draws, games)
        self.assertEqual(2 * sum(penta), games)
        # The pairs' points are the games' points
        self.assertAlmostEqual(sum(i * 0.5 * n for i, n in enumerate(penta)), wins + 0.5 * draws)
        self.assertLessEqual(games, 40)
        decided = re.search(r'SPRT \(-10, 10\): llr (-?[\d.]+), bounds (-?[\d.]+) \.\. (-?[\d.]+), (.*)', out)
        self.assertIsNotNone(decided, out)
        llr, lower, upper = map(float, decided.groups()[:3])
        if games < 40:   # stopped early: only because the test decided
            self.assertTrue(llr >= upper or llr <= lower, out)
            self.assertIn('accepted', decided.group(4))
        # Every game of every counted pair in the PGN once, and nothing else
        rounds = sorted(int(r) for r in re.findall(r'\[Round "(\d+)"\]', read_text(pgn)))
        self.assertEqual(len(rounds), games)
        self.assertEqual(len(set(rounds)), games)
        for r in rounds:
            self.assertIn(r + 1 if r % 2 else r - 1, rounds, 'a pair with one game')


class ClusterOverTls(unittest.TestCase):
    def test_selfplay_over_tls_and_plain_clients_refused(self):
        directory = tempfile.mkdtemp(prefix='talox_cluster_tls_')
        cert, key = cluster_fixture.self_signed_certificate(directory)
        cluster = cluster_fixture.LocalProcesses(directory, tls=(cert, key))
        try:
            self.assertTrue(cluster.address.startswith('tls://127.0.0.1:'), cluster.address)
            cluster.add_worker(BUILD)
            run = os.path.join(directory, 'run')
            r = subprocess.run([PYTHON, PIPELINE, '--run', run, '--build', BUILD, '--scheduler', cluster.address,
                                '--tls-ca', cert, '--tls-cert', cert, '--tls-key', key,
                                '--positions', '600', '--shard-positions', '300', '--nodes', '200',
                                '--datagen-only'], capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(len(read_manifest(os.path.join(run, 'data.bin.shards'))), 2)
            check_records(self, os.path.join(run, 'data.bin'))
            # Without the certificates the pipeline does not even try
            r = subprocess.run([PYTHON, PIPELINE, '--run', run + '2', '--build', BUILD,
                                '--scheduler', cluster.address] + SELFPLAY,
                               capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn('needs --tls-ca, --tls-cert and --tls-key', r.stdout + r.stderr)
        finally:
            cluster.stop()


class WorkerOfAnotherBuild(unittest.TestCase):
    def test_refuses_the_tasks_and_nothing_is_written(self):
        directory = tempfile.mkdtemp(prefix='talox_cluster_other_')
        # A build of the same commit whose engine benches differently
        other = os.path.join(directory, 'other-build')
        os.makedirs(other)
        with open(os.path.join(other, 'CMakeCache.txt'), 'w') as f:
            f.write(f'CMAKE_HOME_DIRECTORY:INTERNAL={REPO}\n')
        engine = os.path.join(other, 'talox')
        with open(engine, 'w') as f:
            f.write('#!/bin/sh\necho "Nodes searched  : 12345" >&2\n')
        os.chmod(engine, 0o755)
        cluster = cluster_fixture.LocalProcesses(directory)
        try:
            cluster.add_worker(other)
            run = os.path.join(directory, 'run')
            r = subprocess.run([PYTHON, PIPELINE, '--run', run, '--build', BUILD, '--scheduler', cluster.address]
                               + SELFPLAY, capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
            out = r.stdout + r.stderr
            self.assertNotEqual(r.returncode, 0, out)
            self.assertIn('refuses the task', out)
            self.assertIn('no worker runs this build', out)
            self.assertFalse(os.path.exists(os.path.join(run, 'data.bin')))
            self.assertEqual(read_manifest(os.path.join(run, 'data.bin.shards')) if os.path.exists(
                os.path.join(run, 'data.bin.shards', 'done.tsv')) else [], [])
        finally:
            cluster.stop()


if __name__ == '__main__':
    if len(sys.argv) > 1 and not sys.argv[1].startswith('-'):
        BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
