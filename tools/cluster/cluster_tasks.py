"""What a worker runs for the client: one self-play shard, or one pair of match games.

The client sends this module by value, so a worker started without the Talox set-up still
gets the functions and can say what is missing. Each task runs one process on one core."""
import ctypes
import hashlib
import os
import re
import signal
import subprocess
import tempfile
import time

from distributed import get_worker

PR_SET_PDEATHSIG = 1
DATAGEN_SUMMARY = re.compile(r'(\d+) positions from (\d+) games')
SCORE_LINE = re.compile(r'^Score of .*: (\d+) - (\d+) - (\d+)', re.M)
FAULT_LINE = re.compile(r'^.* lost on time (\d+), by illegal move (\d+), by crash (\d+), by not answering (\d+)$', re.M)
ROUND_TAG = re.compile(r'^\[Round "(\d+)"\]$', re.M)


class BuildMismatch(RuntimeError):
    """The worker's build is not the client's: its data must not be mixed in."""


class WorkerNotSetUp(RuntimeError):
    pass


def has_bokeh():
    """Whether the scheduler can serve its dashboard pages (they need bokeh, often absent)."""
    import importlib.util
    return importlib.util.find_spec('bokeh') is not None


def _die_with_worker():
    # A killed worker must not leave its engine processes playing on
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _setup(wanted_signature):
    worker = get_worker()
    setup = getattr(worker, 'talox', None)
    if setup is None:
        raise WorkerNotSetUp(f'worker {worker.address} was started without '
                             '--preload tools/cluster/talox_worker.py')
    if setup['signature'] != wanted_signature:
        raise BuildMismatch(f'worker {worker.address} refuses the task: its build {setup["build"]} is '
                            f'{setup["signature"]}, the client\'s is {wanted_signature}; rebuild the '
                            'worker from the same commit or stop it', worker.address)
    return worker, setup


def _local_file(setup, key, name, data):
    """The shipped file in the worker's cache, written once per content."""
    path = os.path.join(setup['cache'], key[:16] + '-' + os.path.basename(name))
    if not os.path.exists(path):
        if hashlib.sha256(data).hexdigest() != key:
            raise RuntimeError(f'the shipped file {name} arrived damaged')
        with tempfile.NamedTemporaryFile(dir=setup['cache'], delete=False) as f:
            f.write(data)
        os.replace(f.name, path)
    return path


def _command(setup, template, files):
    """The command with the worker's binaries and files put in for their placeholders."""
    words = []
    for word in template:
        word = word.replace('{build}', setup['build'])
        for key, (name, data) in files.items():
            token = '{file:' + key + '}'
            if token in word:
                word = word.replace(token, _local_file(setup, key, name, data))
        words.append(word)
    return words


def _run(cmd, cwd):
    """The command's output and the CPU seconds it used."""
    with tempfile.TemporaryFile('w+') as out, tempfile.TemporaryFile('w+') as err:
        p = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=err, text=True, preexec_fn=_die_with_worker)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if p.returncode != 0:
            raise RuntimeError(f'{os.path.basename(cmd[0])} failed ({p.returncode}): {err.read().strip()[-500:]}')
        return out.read(), usage.ru_utime + usage.ru_stime


def run_shard(shard, signature, template, files):
    """Plays one shard of self-play; returns its records as bytes with its counts."""
    worker, setup = _setup(signature)
    start = time.monotonic()
    with tempfile.TemporaryDirectory(dir=worker.local_directory) as work:
        output = os.path.join(work, 'shard.bin')
        cmd = _command(setup, template, files) + [
            '--output', output, '--concurrency', '1',
            '--seed', str(shard['seed']), '--positions', str(shard['positions'])]
        out, cpu = _run(cmd, work)
        with open(output, 'rb') as f:
            records = f.read()
    m = DATAGEN_SUMMARY.search(out)
    return {'index': shard['index'], 'records': records, 'games': int(m.group(2)) if m else 0,
            'worker': worker.address, 'seconds': time.monotonic() - start, 'cpu_seconds': cpu}


def play_pair(pair, signature, template, files):
    """Plays the two games of one opening, each engine once with White."""
    worker, setup = _setup(signature)
    with tempfile.TemporaryDirectory(dir=worker.local_directory) as work:
        openings = os.path.join(work, 'opening.epd')
        pgn = os.path.join(work, 'pair.pgn')
        with open(openings, 'w') as f:
            f.write(pair['fen'] + '\n')
        cmd = _command(setup, template, files) + [
            '--openings', openings, '--games', '2', '--concurrency', '1', '--pgn', pgn, '--quiet']
        out, _ = _run(cmd, work)
        with open(pgn) as f:
            games = f.read()
    score = SCORE_LINE.search(out)
    faults = [[int(n) for n in m] for m in FAULT_LINE.findall(out)]
    if not score or len(faults) != 2:
        raise RuntimeError(f'unexpected match output: {out.strip()[-500:]}')
    wins, losses, draws = (int(n) for n in score.groups())
    # Rounds count over the whole match: this pair's games are 2 * pair + 1 and + 2
    first = 2 * pair['index']
    games = ROUND_TAG.sub(lambda m: f'[Round "{first + int(m.group(1))}"]', games)
    return {'index': pair['index'], 'wins': wins, 'losses': losses, 'draws': draws,
            'faults': faults, 'pgn': games, 'worker': worker.address}
