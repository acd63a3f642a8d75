#!/usr/bin/python3
"""The whole network pipeline in one command: self-play data, training, export, the engine's
check of the exported file, and a match of the network against the classical evaluation.

Every stage writes into the run directory; a stage whose output already exists is skipped,
so an interrupted run continues where it stopped."""
import argparse
import datetime
import glob
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, 'tools', 'cluster'))
import cluster  # noqa: E402
import cluster_match  # noqa: E402
import selfplay  # noqa: E402

# Engine options for every stage: no learning files written by parallel engines
QUIET_ENGINE = ['Experience Enabled=false']


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument('--run', required=True, help='run directory (created)')
    p.add_argument('--name', help='name of the run in the network description (default: the directory name)')
    p.add_argument('--build', default=os.path.join(REPO, 'build'), help='CMake build directory')
    # data generation
    p.add_argument('--positions', type=int, default=20000000)
    p.add_argument('--concurrency', type=int, default=os.cpu_count())
    p.add_argument('--depth', type=int, default=0, help='search depth per move (0: use --nodes)')
    p.add_argument('--nodes', type=int, default=5000, help='nodes per move')
    p.add_argument('--book', help='Polyglot book for the openings (default: none, random plies only)')
    p.add_argument('--book-plies', type=int, default=8)
    p.add_argument('--random-plies', type=int, default=6)
    p.add_argument('--seed', type=int, default=1)
    p.add_argument('--datagen-network', help='generate with this network instead of the classical evaluation')
    p.add_argument('--shard-positions', type=int, default=50000,
                   help='positions per self-play task on the cluster')
    p.add_argument('--datagen-only', action='store_true', help='stop after the self-play data')
    # training
    p.add_argument('--trainer', choices=('fast', 'torch'), default='fast',
                   help='fast: talox_trainer (tools/trainer); torch: train.py')
    p.add_argument('--extra-data', nargs='*', default=[],
                   help='record files of earlier runs, trained on before this run\'s own data')
    p.add_argument('--init', help='start training from earlier weights: a run\'s train/best.pt or a network file')
    p.add_argument('--epochs', type=int, default=3)
    p.add_argument('--batch', type=int, default=16384)
    p.add_argument('--lr', type=float, default=1e-3)
    p.add_argument('--lr-decay', type=float, default=0.7)
    p.add_argument('--lr-final', type=float, default=0.0,
                   help='instead of --lr-decay: a half cosine from --lr to this over the epochs')
    p.add_argument('--late-batch', type=int, default=0, help='batches of this size from --late-from on')
    p.add_argument('--late-from', type=int, default=0, help='first epoch (from 1) of --late-batch')
    p.add_argument('--score-weight', type=float, default=1.0,
                   help='share of the search score in the target; the rest is the game result')
    p.add_argument('--bucket-decay', type=float, default=0.0,
                   help='weight decay of the king-bucket tables towards the shared block')
    p.add_argument('--loss-power', type=float,
                   help='descend the mean of |error|^X (the trainer\'s default 2)')
    p.add_argument('--sigmoid-scale', type=float,
                   help='engine units of the win probabilities\' sigmoid (the trainer\'s default)')
    p.add_argument('--val-fraction', type=float, default=0.02, help='end of the data held out')
    p.add_argument('--check-count', type=int, default=5000, help='held-out positions for the export check')
    p.add_argument('--threads', type=int, default=os.cpu_count())
    # match
    p.add_argument('--games', type=int, default=1000)
    p.add_argument('--tc', default='10+0.1', help='match clock; empty to use --match-nodes')
    p.add_argument('--match-nodes', type=int, default=0)
    p.add_argument('--match-concurrency', type=int, default=max(1, (os.cpu_count() or 2) // 2))
    cluster.add_arguments(p)
    args = p.parse_args(argv)
    if args.positions < 1 or args.shard_positions < 1:
        p.error('--positions and --shard-positions must be at least 1')
    return args


def run(cmd, log):
    log('$ ' + ' '.join(cmd))
    subprocess.run(cmd, check=True)


def engine_options(args, network=None):
    """The engine options of a stage; network is the file's path (or a shipped file's token)."""
    opts = list(QUIET_ENGINE)
    if network:
        opts += ['Use NNUE=true', 'EvalFile=' + network]
    else:
        opts += ['Use NNUE=false']
    return opts


def datagen_arguments(args, book, network):
    cmd = ['--book-plies', str(args.book_plies), '--random-plies', str(args.random_plies)]
    cmd += ['--depth', str(args.depth)] if args.depth else ['--nodes', str(args.nodes)]
    if book:
        cmd += ['--book', book]
    for o in engine_options(args, network):
        cmd += ['--option', o]
    return cmd


def openings_datagen(args, log, output, count):
    """The match openings, played here: a few hundred openings are not worth a cluster."""
    tool = os.path.join(args.build, 'tools', 'datagen', 'talox_datagen')
    network = os.path.abspath(args.datagen_network) if args.datagen_network else None
    # Openings of their own seed, so the match starts from positions not trained on
    cmd = [tool, '--output', output + '.part', '--concurrency', str(args.concurrency),
           '--seed', str(args.seed + 7919), '--openings-only', '--positions', str(count)]
    cmd += datagen_arguments(args, args.book, network)
    if os.path.exists(output + '.part'):
        os.remove(output + '.part')
    run(cmd, log)
    os.replace(output + '.part', output)


def cluster_datagen(args, log, cl, output):
    """The self-play data as shards on the cluster (a local one on this machine by default)."""
    book = cl.token(args.book) if args.book else None
    network = cl.token(args.datagen_network) if args.datagen_network else None
    template = ['{build}/tools/datagen/talox_datagen'] + datagen_arguments(args, book, network)
    selfplay.run_selfplay(cl, output + '.shards', output, template, args.positions, args.seed, log,
                          shard_positions=args.shard_positions)


def cluster_match_stage(args, log, cl, network, openings):
    """The network against the classical evaluation, each opening's pair of games a cluster task."""
    engine = '{build}/talox'
    cmd = ['{build}/tools/match/talox_match', '--engine1', engine, '--name1', 'network',
           '--engine2', engine, '--name2', 'classical']
    cmd += ['--tc', args.tc] if args.tc else ['--nodes', str(args.match_nodes)]
    for o in engine_options(args, cl.token(network)):
        cmd += ['--option1', o]
    for o in engine_options(args):
        cmd += ['--option2', o]
    fens = cluster_match.read_openings(openings, log)
    pool = cluster_match.run_match(cl, args.run, cmd, fens, args.games, ('network', 'classical'), None, log)
    log('')
    for line in pool.summary():
        log(line)


def train(args, log, python, data, train_dir):
    """Trains into train_dir on the data files (the held-out end is the last file's)."""
    options = ['--run', train_dir, '--resume', '--epochs', str(args.epochs), '--batch', str(args.batch),
               '--lr', str(args.lr), '--lr-decay', str(args.lr_decay), '--lr-final', str(args.lr_final),
               '--score-weight', str(args.score_weight),
               '--val-fraction', str(args.val_fraction), '--threads', str(args.threads),
               '--bucket-decay', str(args.bucket_decay)]
    for flag, value in (('--loss-power', args.loss_power), ('--sigmoid-scale', args.sigmoid_scale)):
        if value is not None:
            options += [flag, str(value)]
    if args.late_batch:
        options += ['--late-batch', str(args.late_batch), '--late-from', str(args.late_from)]
    init = args.init
    if args.trainer == 'torch':
        cmd = [python, os.path.join(HERE, 'train.py')]
    else:
        cmd = [os.path.join(args.build, 'tools', 'trainer', 'talox_trainer')]
        if init and not init.endswith('.nnue'):
            # The fast trainer reads its own weights files; a best.pt is converted
            import nnue_weights
            if not nnue_weights.is_weights_file(init):
                os.makedirs(train_dir, exist_ok=True)
                converted = os.path.join(train_dir, 'init.weights')
                run([python, os.path.join(HERE, 'nnue_weights.py'), init, converted], log)
                init = converted
    if init:
        options += ['--init', init]
    run(cmd + data + options, log)


def draw_losses(log, train_dir, name):
    """The run's loss per epoch as train/loss.png; a run without Matplotlib goes on without it."""
    picture = os.path.join(train_dir, 'loss.png')
    try:
        import plots
        plots.plot_losses(os.path.join(train_dir, 'train.log'), picture, f'{name}: loss per epoch')
        log(f'loss per epoch drawn into {picture}')
    except (ImportError, OSError, ValueError) as e:
        log(f'no loss picture: {e}')


def main(argv=None):
    args = parse_args(argv)
    # The threaded BLAS of training and export keeps to --threads, like the rest of the run
    os.environ.setdefault('OPENBLAS_NUM_THREADS', str(args.threads))
    os.makedirs(args.run, exist_ok=True)
    name = args.name or os.path.basename(os.path.abspath(args.run))
    log_file = open(os.path.join(args.run, 'pipeline.log'), 'a')

    def log(line):
        print(line, flush=True)
        log_file.write(line + '\n')
        log_file.flush()

    python = sys.executable or '/usr/bin/python3'
    data = os.path.join(args.run, 'data.bin')
    openings = os.path.join(args.run, 'openings.epd')
    train_dir = os.path.join(args.run, 'train')

    log(f'== {name}: data generation')
    if not os.path.exists(data):
        cl = cluster.Cluster(args, args.build, args.concurrency, log)
        try:
            cluster_datagen(args, log, cl, data)
        finally:
            cl.close()
    if args.datagen_only:
        return
    if not os.path.exists(openings):
        openings_datagen(args, log, openings, max(1, args.games // 2))

    log(f'== {name}: training')
    best = os.path.join(train_dir, 'best.weights' if args.trainer == 'fast' else 'best.pt')
    if not os.path.exists(best) or not os.path.exists(os.path.join(args.run, 'trained')):
        train(args, log, python, [*args.extra_data, data], train_dir)
        open(os.path.join(args.run, 'trained'), 'w').close()
    draw_losses(log, train_dir, name)

    log(f'== {name}: export and check')
    size = sum(os.path.getsize(f) // 32 for f in [*args.extra_data, data])
    held_out = max(1, int(size * args.val_fraction))
    description = (f'Talox network {name}: {size} self-play positions, {args.epochs} epochs, '
                   f'score weight {args.score_weight}, trained {datetime.date.today().isoformat()}')
    for old in glob.glob(os.path.join(args.run, 'nn-*.nnue')):
        os.remove(old)
    run([python, os.path.join(HERE, 'nnue_export.py'), best,
         '--out-dir', args.run, '--description', description, '--check-data', data,
         '--check-count', str(min(args.check_count, held_out)),
         '--calibrate', data, '--calibrate-held-out', str(held_out),
         '--neteval', os.path.join(args.build, 'tools', 'datagen', 'talox_neteval')], log)
    network = glob.glob(os.path.join(args.run, 'nn-*.nnue'))[0]

    log(f'== {name}: match of {os.path.basename(network)} against the classical evaluation')
    cl = cluster.Cluster(args, args.build, args.match_concurrency, log)
    try:
        cluster_match_stage(args, log, cl, network, openings)
    finally:
        cl.close()
    log(f'network: {network}')


if __name__ == '__main__':
    main()
