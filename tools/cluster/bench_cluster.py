#!/usr/bin/python3
"""Self-play speed through the cluster against talox_datagen run directly on the same cores.

For 1, 2, 3 ... workers of --cores cores each (pinned with taskset), it plays the same number of
positions per worker once directly (one talox_datagen per worker's cores, all at once) and once
through a scheduler and workers on loopback, and prints positions per second and their ratio.
Then it measures the fixed cost of a shard with many tiny shards. The scheduler and this client
run on the cores after the workers'."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import cluster  # noqa: E402
import cluster_fixture  # noqa: E402
import selfplay  # noqa: E402


def default_network():
    """The built-in network as the build leaves it, named by the engine's own constant."""
    with open(os.path.join(REPO, 'src', 'evaluation', 'evaluate.h')) as header:
        name = re.search(r'#define EvalFileDefaultName "([^"]+)"', header.read()).group(1)
    return os.path.join(REPO, 'build', 'network', name)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument('--build', default=os.path.join(REPO, 'build'))
    p.add_argument('--workers', default='1,2,3', help='worker counts to measure')
    p.add_argument('--cores', type=int, default=4, help='cores per worker')
    p.add_argument('--positions', type=int, default=100000, help='positions per worker')
    p.add_argument('--shard-positions', type=int, default=5000)
    p.add_argument('--nodes', type=int, default=2500)
    p.add_argument('--network', default=default_network())
    p.add_argument('--tiny-shards', type=int, default=200, help='shards of one game for the fixed cost')
    p.add_argument('--rounds', type=int, default=1, help='measurements of each worker count, interleaved')
    return p.parse_args()


def cores_of(worker, per):
    return list(range(worker * per, (worker + 1) * per))


def datagen_args(args):
    return ['--nodes', str(args.nodes), '--option', 'Experience Enabled=false', '--option', 'Use NNUE=true',
            '--option', 'EvalFile=' + os.path.abspath(args.network)]


def direct(args, workers, work, tiny=False):
    """(positions per second, positions per CPU second) of one talox_datagen per worker's cores,
    all running at once; tiny: the wall seconds of one one-game run instead."""
    tool = os.path.join(args.build, 'tools', 'datagen', 'talox_datagen')
    runs = []
    for w in range(workers):
        out = os.path.join(work, f'direct{w}.bin')
        cmd = ['taskset', '-c', ','.join(map(str, cores_of(w, args.cores))), tool, '--output', out,
               '--seed', str(900 + w)]
        cmd += (['--concurrency', '1', '--positions', '1', '--nodes', '100', '--option', 'Experience Enabled=false']
                if tiny else ['--concurrency', str(args.cores), '--positions', str(args.positions)] + datagen_args(args))
        runs.append((out, time.monotonic(), subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
    rate = cpu_rate = 0.0
    for out, start, p in runs:
        _, _, usage = os.wait4(p.pid, 0)
        wall = time.monotonic() - start
        positions = os.path.getsize(out) // 32
        rate += positions / wall
        cpu_rate += positions / (usage.ru_utime + usage.ru_stime)
        os.remove(out)
    return (wall if tiny else rate), cpu_rate / workers


class Args:
    scheduler = tls_ca = tls_cert = tls_key = None
    allow_insecure_remote_scheduler = False


def through_cluster(args, workers, work, tiny=False):
    """(positions per second over the whole job, compute seconds of its shards, shards, wall seconds)."""
    spare = ','.join(map(str, range(workers * args.cores, os.cpu_count())))
    os.sched_setaffinity(0, [int(c) for c in spare.split(',')])
    procs = cluster_fixture.LocalProcesses(tempfile.mkdtemp(dir=work))
    try:
        for w in range(workers):
            procs.add_worker(args.build, threads=args.cores,
                             taskset=','.join(map(str, cores_of(w, args.cores))))
        a = Args()
        a.scheduler = procs.address
        cl = cluster.Cluster(a, args.build, 1, lambda line: None)
        from distributed import get_task_stream
        template = ['{build}/tools/datagen/talox_datagen', '--nodes', '100' if tiny else str(args.nodes),
                    '--option', 'Experience Enabled=false']
        if not tiny:
            template += ['--option', 'Use NNUE=true', '--option', 'EvalFile=' + cl.token(args.network)]
        positions = args.tiny_shards if tiny else args.positions * workers
        shard = 1 if tiny else args.shard_positions
        cpu = []
        with get_task_stream(cl.client) as stream:
            start = time.monotonic()
            total = selfplay.run_selfplay(cl, os.path.join(work, f'shards{workers}{tiny}{time.time()}'),
                                          os.path.join(work, 'cluster.bin'), template, positions,
                                          seed=workers, log=lambda line: None, shard_positions=shard,
                                          on_shard=lambda r: cpu.append(r['cpu_seconds']))
            wall = time.monotonic() - start
        compute = sum(s['stop'] - s['start'] for t in stream.data for s in t['startstops']
                      if s['action'] == 'compute')
        cl.close()
        os.remove(os.path.join(work, 'cluster.bin'))
        return total / wall, compute, -(-positions // shard), wall, total, total / sum(cpu)
    finally:
        procs.stop()
        os.sched_setaffinity(0, range(os.cpu_count()))


def main():
    args = parse_args()
    work = tempfile.mkdtemp(prefix='talox_bench_cluster_')
    print(f'{args.cores} cores per worker, {args.positions} positions per worker, shards of '
          f'{args.shard_positions}, {args.nodes} nodes per move, network {os.path.basename(args.network)}')
    print('| workers | direct pos/s | cluster pos/s | ratio | per CPU second: direct / cluster | ratio |')
    print('|---|---|---|---|---|---|')
    for _ in range(args.rounds):
        for workers in [int(w) for w in args.workers.split(',')]:
            d, d_cpu = direct(args, workers, work)
            rate, compute, shards, wall, total, c_cpu = through_cluster(args, workers, work)
            print(f'| {workers} | {d:.0f} | {rate:.0f} | {rate / d:.3f} | {d_cpu:.1f} / {c_cpu:.1f} | '
                  f'{c_cpu / d_cpu:.3f} |', flush=True)
    if args.tiny_shards:
        one_game = sum(direct(args, 1, work, tiny=True)[0] for _ in range(20)) / 20
        rate, compute, shards, wall, total, c_cpu = through_cluster(args, 1, work, tiny=True)
        print(f'{shards} one-game shards (100 nodes per move, classical) on one worker of {args.cores} cores: '
              f'{wall:.1f} s, {wall * args.cores / shards * 1000:.0f} ms of a core per shard, of which '
              f'{compute / shards * 1000:.0f} ms in the task; the same game run directly {one_game * 1000:.0f} ms')


if __name__ == '__main__':
    main()
