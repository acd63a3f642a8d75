#!/usr/bin/python3
"""Pictures of the network campaign.

    plots.py losses RUN/train/train.log [OUT.png]   training and validation loss per epoch
    plots.py generations [generations.csv] [OUT.png] every generation's Elo with its 95% interval

Both trainers (talox_trainer and train.py) write the same epoch lines into train.log; the
pipeline draws the loss picture of each run beside its log."""
import argparse
import csv
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATIONS_CSV = os.path.join(HERE, 'generations.csv')
GENERATIONS_PNG = os.path.join(HERE, 'generations.png')

PICTURE_DPI = 110
PICTURE_SIZE = (8, 4.8)          # inches
SERIES_SPREAD = 0.12              # sideways offset between the series of one generation

EPOCH_LINE = re.compile(r'^epoch (\d+) done in \S+: train loss ([0-9.eE+-]+), validation loss ([0-9.eE+-]+)')
MEAN_LINE = re.compile(r'^mean of the weights after the last (\d+) epochs: validation loss ([0-9.eE+-]+)')


def parse_train_log(text):
    """Per epoch (in order): (epoch, train loss, validation loss, validation loss of the mean of
    the weights so far or None). A resumed run appends to the log; an epoch logged again counts
    with its last figures."""
    epochs = {}
    last = None
    for line in text.splitlines():
        m = EPOCH_LINE.match(line.strip())
        if m:
            last = int(m.group(1))
            epochs[last] = [float(m.group(2)), float(m.group(3)), None]
            continue
        m = MEAN_LINE.match(line.strip())
        if m and last is not None:
            epochs[last][2] = float(m.group(2))
    return [(e, *epochs[e]) for e in sorted(epochs)]


def _pyplot():
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
    return plt


def plot_losses(log_path, out_path, title=None):
    """Draws the losses of a training log into a PNG; returns the number of epochs drawn."""
    with open(log_path) as f:
        rows = parse_train_log(f.read())
    if not rows:
        raise ValueError(f'{log_path}: no finished epoch in the log')
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=PICTURE_SIZE)
    epochs = [r[0] for r in rows]
    ax.plot(epochs, [r[1] for r in rows], 'o-', label='training (running mean over the epoch)')
    ax.plot(epochs, [r[2] for r in rows], 's-', label='validation (held-out end)')
    means = [(r[0], r[3]) for r in rows if r[3] is not None]
    if means:
        ax.plot(*zip(*means), 'd--', label='validation, mean of the epochs\' weights')
    ax.set_xlabel('epoch')
    ax.set_ylabel('loss')
    ax.set_xticks(epochs)
    ax.grid(True, alpha=0.3)
    ax.legend()
    ax.set_title(title or os.path.basename(os.path.dirname(os.path.abspath(log_path))))
    fig.tight_layout()
    _save(fig, out_path)
    plt.close(fig)
    return len(rows)


def read_generations(path):
    """The rows of the results file: generation, series, shipped, games, elo, low, high."""
    rows = []
    with open(path, newline='') as f:
        for n, row in enumerate(csv.DictReader(f), start=2):
            try:
                rows.append({'generation': row['generation'].strip(), 'series': row['series'].strip(),
                             'shipped': row['shipped'].strip() == 'yes', 'games': int(row['games']),
                             'elo': float(row['elo']), 'low': float(row['low']), 'high': float(row['high'])})
            except (KeyError, TypeError, ValueError) as e:
                raise ValueError(f'{path} line {n}: {e}') from None
            r = rows[-1]
            if not r['low'] <= r['elo'] <= r['high']:
                raise ValueError(f'{path} line {n}: Elo {r["elo"]} outside its interval')
    return rows


def plot_generations(csv_path, out_path):
    """Every generation's Elo with its interval, one series per opponent and conditions; trials
    that were not shipped are drawn hollow. Returns the number of results drawn."""
    rows = read_generations(csv_path)
    if not rows:
        raise ValueError(f'{csv_path}: no results')
    generations = list(dict.fromkeys(r['generation'] for r in rows))
    series = list(dict.fromkeys(r['series'] for r in rows))
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(max(PICTURE_SIZE[0], 0.6 * len(generations)), PICTURE_SIZE[1]))
    for i, name in enumerate(series):
        offset = (i - (len(series) - 1) / 2) * SERIES_SPREAD
        color = f'C{i}'
        label = name
        for shipped in (True, False):
            pick = [r for r in rows if r['series'] == name and r['shipped'] == shipped]
            if not pick:
                continue
            x = [generations.index(r['generation']) + offset for r in pick]
            y = [r['elo'] for r in pick]
            err = [[r['elo'] - r['low'] for r in pick], [r['high'] - r['elo'] for r in pick]]
            ax.errorbar(x, y, yerr=err, fmt='o', color=color, capsize=3,
                        markerfacecolor=color if shipped else 'white', label=label)
            label = None
    ax.axhline(0, color='grey', linewidth=0.8)
    ax.set_xticks(range(len(generations)))
    ax.set_xticklabels(generations, rotation=30, ha='right')
    ax.set_ylabel('Elo (95% interval)')
    ax.set_title('Networks by generation (hollow: trial, not shipped)')
    ax.grid(True, axis='y', alpha=0.3)
    ax.legend(fontsize='small')
    fig.tight_layout()
    _save(fig, out_path)
    plt.close(fig)
    return len(rows)


def _save(fig, out_path):
    # Written beside the target and renamed, so a failed drawing leaves no half picture
    partial = out_path + '.part.png'
    fig.savefig(partial, dpi=PICTURE_DPI)
    os.replace(partial, out_path)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest='what', required=True)
    losses = sub.add_parser('losses', help='loss per epoch of a training log')
    losses.add_argument('log')
    losses.add_argument('out', nargs='?', help='default: loss.png beside the log')
    losses.add_argument('--title')
    gens = sub.add_parser('generations', help='Elo of every generation')
    gens.add_argument('csv', nargs='?', default=GENERATIONS_CSV)
    gens.add_argument('out', nargs='?', default=GENERATIONS_PNG)
    args = p.parse_args(argv)
    try:
        if args.what == 'losses':
            out = args.out or os.path.join(os.path.dirname(os.path.abspath(args.log)), 'loss.png')
            n = plot_losses(args.log, out, args.title)
            print(f'{n} epochs drawn into {out}')
        else:
            n = plot_generations(args.csv, args.out)
            print(f'{n} results drawn into {args.out}')
    except (OSError, ValueError) as e:
        p.exit(1, f'plots.py: {e}\n')


if __name__ == '__main__':
    main()
