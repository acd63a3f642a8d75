"""The cluster mode's pieces without a cluster: which scheduler addresses are refused, the shard
directory's bookkeeping across interruptions, and the pooled match statistics against the
match tool's own.

Run as: test_cluster_units.py BUILD_DIR (ctest passes the build directory)."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import cluster  # noqa: E402
import cluster_match  # noqa: E402
import match_stats  # noqa: E402
import selfplay  # noqa: E402

BUILD = os.environ.get('TALOX_BUILD', os.path.join(REPO, 'build'))
TLS = ('ca.pem', 'cert.pem', 'key.pem')
NO_TLS = (None, None, None)


class SchedulerAddresses(unittest.TestCase):
    def test_remote_schedulers_need_tls_or_the_explicit_flag(self):
        cases = [  # address, tls files, allow insecure, problem expected (a word of it) or None
            ('tcp://127.0.0.1:8786', NO_TLS, False, None),
            ('tcp://localhost:8786', NO_TLS, False, None),
            ('tcp://[::1]:8786', NO_TLS, False, None),
            ('127.0.0.2:8786', NO_TLS, False, None),
            ('tcp://192.168.1.20:8786', NO_TLS, False, 'refusing'),
            ('tcp://cluster.example.org:8786', NO_TLS, False, 'refusing'),
            ('tcp://192.168.1.20:8786', NO_TLS, True, None),
            ('tls://192.168.1.20:8786', TLS, False, None),
            ('tls://192.168.1.20:8786', ('ca.pem', None, None), False, 'needs --tls-ca'),
            ('tls://127.0.0.1:8786', NO_TLS, False, 'needs --tls-ca'),
            ('ucx://192.168.1.20:8786', TLS, True, 'not tcp://'),
            ('tcp://192.168.1.20', NO_TLS, True, 'not tcp://'),
        ]
        for address, tls, allow, expected in cases:
            problem = cluster.check_address(address, tls, allow)
            if expected is None:
                self.assertIsNone(problem, address)
            else:
                self.assertIn(expected, problem or '', address)


def process_tree(pid):
    pids = [pid]
    for stat in os.listdir('/proc'):
        if stat.isdigit():
            try:
                with open(f'/proc/{stat}/stat') as f:
                    parent = int(f.read().rsplit(')', 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if parent == pid:
                pids += process_tree(int(stat))
    return pids


def listening_addresses(pids):
    """The local addresses of the TCP sockets these processes listen on, as /proc/net shows them."""
    inodes = set()
    for pid in pids:
        try:
            fds = os.listdir(f'/proc/{pid}/fd')
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink(f'/proc/{pid}/fd/{fd}')
            except OSError:
                continue
            if link.startswith('socket:['):
                inodes.add(link[8:-1])
    found = []
    for table in ('tcp', 'tcp6'):
        with open(f'/proc/net/{table}') as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == '0A' and fields[9] in inodes:   # 0A: listening
                    found.append(fields[1].split(':')[0])
    return found


class LocalCluster(unittest.TestCase):
    def test_every_socket_of_the_local_cluster_is_on_loopback(self):
        class NoScheduler:
            scheduler = tls_ca = tls_cert = tls_key = None
            allow_insecure_remote_scheduler = False
        cl = cluster.Cluster(NoScheduler(), BUILD, 1, lambda line: None)
        try:
            addresses = listening_addresses(process_tree(os.getpid()))
        finally:
            cl.close()
        self.assertGreaterEqual(len(addresses), 2)   # the scheduler and the worker at least
        loopback = ('0100007F', '00000000000000000000000001000000')   # 127.0.0.1, ::1
        self.assertEqual([a for a in addresses if a not in loopback], [], 'listening beyond loopback')


class ShardDirectory(unittest.TestCase):
    SETTINGS = {'positions': 1000, 'shard_positions': 300, 'seed': 5, 'command': ['datagen', '--nodes', '100']}

    def result(self, index, positions, worker='tcp://127.0.0.1:1'):
        return {'index': index, 'records': bytes([index]) * (32 * positions), 'games': 3,
                'worker': worker, 'seconds': 1.0}

    def test_plan_covers_the_positions_with_seeds_of_their_own(self):
        plan = selfplay.make_plan(1000, 300, 5)
        self.assertEqual([s['positions'] for s in plan], [300, 300, 300, 100])
        self.assertEqual(len({s['seed'] for s in plan}), 4)
        self.assertTrue(all(0 <= s['seed'] < 2 ** 63 for s in plan))   # talox_datagen reads a signed 64-bit seed
        other = selfplay.make_plan(1000, 300, 6)
        self.assertFalse({s['seed'] for s in plan} & {s['seed'] for s in other})
        self.assertEqual(selfplay.make_plan(900, 300, 5)[-1]['positions'], 300)

    def test_resume_takes_only_the_missing_shards_and_never_one_twice(self):
        with tempfile.TemporaryDirectory() as d:
            store = selfplay.ShardStore(d, self.SETTINGS)
            self.assertTrue(store.accept(self.result(0, 310)))
            self.assertTrue(store.accept(self.result(2, 305)))
            self.assertFalse(store.accept(self.result(2, 305, worker='tcp://127.0.0.1:2')))
            # A crash: shard 3 renamed into place, its manifest line torn half way
            with open(store.path(3), 'wb') as f:
                f.write(b'\3' * 32 * 100)
            with open(os.path.join(d, selfplay.MANIFEST), 'a') as f:
                f.write('3\t123')

            resumed = selfplay.ShardStore(d, self.SETTINGS)
            self.assertEqual(sorted(resumed.done), [0, 2, 3])
            self.assertEqual([s['index'] for s in resumed.pending()], [1])
            self.assertFalse(resumed.accept(self.result(0, 310)))
            self.assertTrue(resumed.accept(self.result(1, 300)))

            out = os.path.join(d, 'data.bin')
            resumed.assemble(out)
            with open(out, 'rb') as f:
                data = f.read()
            self.assertEqual(data, b'\0' * 32 * 310 + b'\1' * 32 * 300 + b'\2' * 32 * 305 + b'\3' * 32 * 100)
            with open(os.path.join(d, selfplay.MANIFEST)) as f:
                listed = [line.split('\t') for line in f]
            self.assertEqual(sorted((int(m[0]), int(m[2])) for m in listed), [(0, 310), (1, 300), (2, 305), (3, 100)])

    def test_other_settings_and_torn_records_are_refused(self):
        with tempfile.TemporaryDirectory() as d:
            store = selfplay.ShardStore(d, self.SETTINGS)
            with self.assertRaises(SystemExit) as e:
                selfplay.ShardStore(d, dict(self.SETTINGS, seed=6))
            self.assertIn('other settings', str(e.exception))
            torn = self.result(1, 10)
            torn['records'] = torn['records'][:-5]
            with self.assertRaises(SystemExit):
                store.accept(torn)
            self.assertFalse(os.path.exists(store.path(1)))
            self.assertNotIn(1, selfplay.ShardStore(d, self.SETTINGS).done)


class PooledStatistics(unittest.TestCase):
    def test_formula_on_the_match_tools_hand_computed_case(self):
        # The same case as the match tool's own test (tests/tools/match_test.cpp)
        s1 = match_stats.score_from_elo(5)
        llr, lower, upper, verdict = match_stats.sprt([0, 0, 40, 0, 60], 0, 5)
        self.assertAlmostEqual(llr, 100 * (s1 - 0.5) * (1.6 - 0.5 - s1) / (2 * 0.06), places=9)
        self.assertIsNone(match_stats.sprt([2, 10, 20, 10, 2], 0, 5)[3])
        self.assertEqual(match_stats.sprt([200, 1500, 4000, 2500, 600], 0, 5)[3], 'H1')
        self.assertEqual(match_stats.sprt([600, 2500, 4000, 1500, 200], 0, 5)[3], 'H0')
        self.assertEqual([match_stats.pair_category(*r) for r in ((2, 0, 0), (1, 1, 0), (1, 0, 1), (0, 2, 0),
                                                                  (0, 1, 1), (0, 0, 2))], [4, 3, 2, 2, 1, 0])

    def test_summary_equals_the_match_tools_on_the_same_games(self):
        openings = os.path.join(REPO, 'tools', 'match', 'fresh_openings.epd')
        with tempfile.TemporaryDirectory() as d:
            subset = os.path.join(d, 'openings.epd')
            with open(openings) as f, open(subset, 'w') as out:
                out.writelines(f.readlines()[:6])
            engine = os.path.join(BUILD, 'talox')
            r = subprocess.run([os.path.join(BUILD, 'tools', 'match', 'talox_match'), '--engine1', engine,
                                '--engine2', engine, '--name1', 'a', '--name2', 'b', '--nodes', '300',
                                '--option', 'Experience Enabled=false', '--option1', 'Use NNUE=true',
                                '--option2', 'Use NNUE=false', '--openings', subset, '--concurrency', '4',
                                '--sprt', '-20,20,0.1,0.2', '--quiet'], capture_output=True, text=True, cwd=d)
        self.assertEqual(r.returncode, 0, r.stderr)
        tool = [line for line in r.stdout.splitlines() if line]
        score = re.search(r': (\d+) - (\d+) - (\d+) ', tool[0])
        penta = re.search(r'per pair\): (\d+), (\d+), (\d+), (\d+), (\d+)', r.stdout)
        self.assertTrue(score and penta, r.stdout)
        pool = cluster_match.Pool(('a', 'b'), [-20, 20, 0.1, 0.2])
        pool.wins, pool.losses, pool.draws = map(int, score.groups())
        pool.pentanomial = [int(n) for n in penta.groups()]
        self.assertEqual(pool.summary(), tool)


if __name__ == '__main__':
    if len(sys.argv) > 1 and not sys.argv[1].startswith('-'):
        BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
