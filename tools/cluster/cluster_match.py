#!/usr/bin/python3
"""A match of two engine set-ups on the cluster: every pair of games on one opening (each side
once with White) is a task that plays talox_match on one core of some worker.

The pairs' results are pooled as pentanomial counts; with --sprt the match stops as soon as the
test decides and the pairs still in flight are cancelled. A worker that dies loses only the
pairs it was playing, which the scheduler plays again elsewhere. The games are appended to
match.pgn in the run directory as they arrive, with rounds numbered over the whole match."""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cluster  # noqa: E402
import cluster_tasks  # noqa: E402
import match_stats  # noqa: E402
from progress import Progress  # noqa: E402
from selfplay import refuse_or_fail  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
PAIRS_PER_CORE_IN_FLIGHT = 2   # enough queued that no core waits, few to cancel at the verdict
WORKER_COUNT_REFRESH_S = 5
FAULT_KINDS = ('on time', 'by illegal move', 'by crash', 'by not answering')


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument('--run', required=True, help='run directory (created): match.pgn and match.log')
    p.add_argument('--build', default=os.path.join(REPO, 'build'), help='CMake build directory')
    p.add_argument('--local-cores', type=int, default=os.cpu_count(),
                   help='cores of the local cluster when no --scheduler is given')
    p.add_argument('--openings', help='FEN or EPD lines, each played with both colours (default: the start position)')
    p.add_argument('--games', type=int, default=0, help='games (default: two per opening)')
    p.add_argument('--sprt', help='ELO0,ELO1[,ALPHA,BETA]: stop when the test decides')
    for e in ('1', '2'):
        p.add_argument('--name' + e, default='engine' + e)
        p.add_argument('--network' + e, help='network file of this side (shipped to the workers)')
        p.add_argument('--option' + e, action='append', default=[], help='UCI option N=V of this side')
    p.add_argument('--option', action='append', default=[], help='UCI option N=V of both sides')
    limits = p.add_mutually_exclusive_group(required=True)
    limits.add_argument('--tc', help='clock [MOVES/]BASE[+INC] in seconds')
    limits.add_argument('--nodes', type=int)
    limits.add_argument('--depth', type=int)
    for flag in ('--hash', '--threads', '--margin', '--timeout'):
        p.add_argument(flag, type=int, help='as talox_match ' + flag)
    cluster.add_arguments(p)
    args = p.parse_args(argv)
    if args.sprt:
        try:
            values = [float(v) for v in args.sprt.split(',')]
        except ValueError:
            values = []
        if len(values) not in (2, 4) or values[1] <= values[0] or (
                len(values) == 4 and not all(0 < v < 0.5 for v in values[2:])):
            p.error(f'bad value for --sprt: {args.sprt}')
        args.sprt = values if len(values) == 4 else values + [0.05, 0.05]
    return args


def read_openings(path, log):
    if not path:
        return ['rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1']
    fens = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            fields = line.split()
            if len(fields) < 4 or fields[0].count('/') != 7:
                log(f'warning: skipped line {number} of {path}: not a position')
                continue
            fens.append(line)
    if not fens:
        raise SystemExit(f'no usable opening in {path}')
    return fens


def match_template(args, cl):
    """The talox_match command of one pair, with the worker's binaries and shipped networks."""
    engine = '{build}/talox'
    cmd = ['{build}/tools/match/talox_match', '--engine1', engine, '--engine2', engine,
           '--name1', args.name1, '--name2', args.name2]
    cmd += ['--tc', args.tc] if args.tc else ['--nodes', str(args.nodes)] if args.nodes else ['--depth', str(args.depth)]
    for flag in ('hash', 'threads', 'margin', 'timeout'):
        if getattr(args, flag) is not None:
            cmd += ['--' + flag, str(getattr(args, flag))]
    for o in args.option:
        cmd += ['--option', o]
    for e in ('1', '2'):
        network = getattr(args, 'network' + e)
        if network:
            cmd += ['--option' + e, 'Use NNUE=true', '--option' + e, 'EvalFile=' + cl.token(network)]
        for o in getattr(args, 'option' + e):
            cmd += ['--option' + e, o]
    return cmd


def elo_text(e):
    if e in (float('inf'), float('-inf')):
        return '+inf' if e > 0 else '-inf'
    return '%+.1f' % (0.0 if abs(e) < 0.05 else e)


class Pool:
    """The pooled results of the pairs played so far."""

    def __init__(self, names, sprt):
        self.names, self.sprt_params = names, sprt
        self.wins = self.draws = self.losses = 0
        self.pentanomial = [0] * 5
        self.faults = [[0] * len(FAULT_KINDS) for _ in range(2)]

    def add(self, r):
        self.wins += r['wins']
        self.draws += r['draws']
        self.losses += r['losses']
        self.pentanomial[match_stats.pair_category(r['wins'], r['draws'], r['losses'])] += 1
        for side in range(2):
            self.faults[side] = [a + b for a, b in zip(self.faults[side], r['faults'][side])]

    def games(self):
        return self.wins + self.draws + self.losses

    def state(self):
        return match_stats.sprt(self.pentanomial, *self.sprt_params) if self.sprt_params else None

    def summary(self):
        n = self.games()
        score = (self.wins + 0.5 * self.draws) / n if n else 0.5
        elo, low, high = match_stats.estimate_elo(self.wins, self.draws, self.losses)
        lines = [f'Score of {self.names[0]} vs {self.names[1]}: {self.wins} - {self.losses} - {self.draws}'
                 f'  [{score:.3f}] {n}',
                 f'Elo difference: {elo_text(elo)} (95% interval {elo_text(low)} .. {elo_text(high)})',
                 'Pentanomial (0, 0.5, 1, 1.5, 2 points per pair): ' + ', '.join(map(str, self.pentanomial))]
        if self.sprt_params:
            llr, lower, upper, verdict = self.state()
            word = {'H1': 'H1 accepted', 'H0': 'H0 accepted', None: 'no decision yet'}[verdict]
            lines.append(f'SPRT ({self.sprt_params[0]:g}, {self.sprt_params[1]:g}): llr {llr:.2f}, '
                         f'bounds {lower:.2f} .. {upper:.2f}, {word}')
        for side in range(2):
            lines.append(f'{self.names[side]} lost ' + ', '.join(
                f'{kind} {count}' for kind, count in zip(FAULT_KINDS, self.faults[side])))
        return lines


def run_match(cl, run_dir, template, openings, games, names, sprt, log):
    """Plays the pairs on the cluster; returns the pool of their results."""
    from distributed import as_completed
    os.makedirs(run_dir, exist_ok=True)
    pairs = (games or 2 * len(openings)) // 2 + (games or 0) % 2
    pool = Pool(names, sprt)
    cl.wait_for_workers()
    progress = Progress(log, pairs, 'pairs', 'games')
    pgn = open(os.path.join(run_dir, 'match.pgn'), 'a')
    refused = set()
    in_flight = {}
    running = as_completed()
    state = {'next': 0, 'threads': cl.threads(), 'checked': time.monotonic()}

    def submit(pair, workers=None):
        future = cl.client.submit(cluster_tasks.play_pair, pair, cl.signature, template, cl.files,
                                  key=f'talox-pair-{pair["index"]}-{os.urandom(4).hex()}',
                                  priority=-pair['index'], workers=workers, allow_other_workers=False)
        in_flight[future] = pair
        running.add(future)

    def top_up():
        if time.monotonic() - state['checked'] > WORKER_COUNT_REFRESH_S:
            state['threads'], state['checked'] = cl.threads(), time.monotonic()
        while state['next'] < pairs and len(in_flight) < max(2, PAIRS_PER_CORE_IN_FLIGHT * state['threads']):
            i = state['next']
            submit({'index': i, 'fen': openings[i % len(openings)]})
            state['next'] += 1

    top_up()
    try:
        for future in running:
            pair = in_flight.pop(future, None)
            if pair is None or future.cancelled():
                continue
            if future.status == 'error':
                submit(pair, refuse_or_fail(cl, future, pair, refused, log))
                continue
            r = future.result()
            future.release()
            pool.add(r)
            pgn.write(r['pgn'])
            pgn.flush()
            extra = f'  {pool.wins} - {pool.losses} - {pool.draws}'
            st = pool.state()
            if st:
                extra += f'  llr {st[0]:.2f} ({st[1]:.2f} .. {st[2]:.2f})'
            progress.add(1, 2, len(cl.workers()), extra)
            if st and st[3]:
                log(f'match: SPRT decided after {sum(pool.pentanomial)} pairs; '
                    f'cancelling {len(in_flight)} in flight')
                break
            top_up()
    finally:
        if in_flight:
            cl.client.cancel(list(in_flight))
        pgn.close()
    return pool


def main(argv=None):
    args = parse_args(argv)
    os.makedirs(args.run, exist_ok=True)
    log_file = open(os.path.join(args.run, 'match.log'), 'a')

    def log(line):
        print(line, flush=True)
        log_file.write(line + '\n')
        log_file.flush()

    openings = read_openings(args.openings, log)
    cl = cluster.Cluster(args, args.build, args.local_cores, log)
    try:
        template = match_template(args, cl)
        pool = run_match(cl, args.run, template, openings, args.games, (args.name1, args.name2), args.sprt, log)
    finally:
        cl.close()
    log('')
    for line in pool.summary():
        log(line)


if __name__ == '__main__':
    main()
