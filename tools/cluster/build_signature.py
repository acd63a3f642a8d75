"""The identity of a build: the commit it was made from and the node counts of a short
benchmark with each evaluation.

Data from two builds must never be mixed, so every cluster task carries the client's signature
and a worker refuses the task when its own build's differs. The benchmark is cached beside the
binary, keyed by the binary's content, so that it runs once per build."""
import hashlib
import json
import os
import re
import subprocess
import tempfile

# Short enough to run at every worker's start, long enough that a change of the search or of
# either evaluation changes the node counts
BENCH_DEPTH = 7
BENCH_EVALS = ('classical', 'NNUE')
CACHE_NAME = 'talox_build_signature.json'
NODES_LINE = re.compile(r'Nodes searched\s*:\s*(\d+)')


class BuildError(RuntimeError):
    pass


def engine_path(build):
    return os.path.join(build, 'talox')


def file_digest(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    return h.hexdigest()


def source_commit(build):
    """The commit of the source tree the build directory was configured from."""
    source = None
    cache = os.path.join(build, 'CMakeCache.txt')
    if os.path.exists(cache):
        with open(cache, errors='replace') as f:
            for line in f:
                if line.startswith('CMAKE_HOME_DIRECTORY:'):
                    source = line.split('=', 1)[1].strip()
    source = source or os.path.dirname(os.path.abspath(build))
    try:
        commit = subprocess.run(['git', '-C', source, 'rev-parse', 'HEAD'], check=True,
                                capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(['git', '-C', source, 'status', '--porcelain', '--untracked-files=no'],
                               check=True, capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError) as e:
        raise BuildError(f'cannot read the commit of {source}: {e}')
    return commit + ('-modified' if dirty else '')


def bench_nodes(engine, evaluation):
    with tempfile.TemporaryDirectory() as work:  # bench may leave learning files behind
        r = subprocess.run([engine, 'bench', '16', '1', str(BENCH_DEPTH), 'default', 'depth', evaluation],
                           cwd=work, capture_output=True, text=True)
    m = NODES_LINE.search(r.stdout + r.stderr)
    if r.returncode != 0 or not m:
        raise BuildError(f'{engine} bench with the {evaluation} evaluation failed: '
                         f'{(r.stdout + r.stderr).strip()[-300:]}')
    return int(m.group(1))


def signature(build):
    """{'commit': ..., 'bench': {evaluation: nodes}} of the build directory."""
    engine = engine_path(build)
    if not os.access(engine, os.X_OK):
        raise BuildError(f'no engine binary at {engine}')
    digest = file_digest(engine)
    cache = os.path.join(build, CACHE_NAME)
    bench = None
    try:
        with open(cache) as f:
            cached = json.load(f)
        if cached.get('binary') == digest and cached.get('depth') == BENCH_DEPTH:
            bench = cached['bench']
    except (OSError, ValueError, KeyError):
        pass
    if bench is None:
        bench = {e: bench_nodes(engine, e) for e in BENCH_EVALS}
        try:
            with tempfile.NamedTemporaryFile('w', dir=build, delete=False) as f:
                json.dump({'binary': digest, 'depth': BENCH_DEPTH, 'bench': bench}, f)
            os.replace(f.name, cache)
        except OSError:
            pass  # a read-only build directory only costs the benchmark again
    return {'commit': source_commit(build), 'bench': bench}


def describe(sig):
    bench = ', '.join(f'{e} {n}' for e, n in sorted(sig['bench'].items()))
    return f'commit {sig["commit"]}, bench depth {BENCH_DEPTH} nodes {bench}'
