"""Self-play on the cluster: the wanted positions cut into shards, each one talox_datagen run
of its own seed and position count on one core of some worker.

A shard comes back as bytes and is written whole under its final name (temporary file and
rename), then listed in the shard directory's manifest; a shard already there is never taken
again, so an interrupted run resumes with the shards it lacks. When all are in, they are joined
in shard order into the output file."""
import hashlib
import json
import os
import tempfile

import cluster_tasks
from progress import Progress

SHARD_POSITIONS = 50000
RECORD_BYTES = 32
PLAN = 'plan.json'
MANIFEST = 'done.tsv'
MANIFEST_FIELDS = ('index', 'seed', 'positions', 'games', 'sha256', 'worker', 'seconds')


def shard_seed(seed, index):
    """A seed of its own for every shard, far from the neighbouring runs' seeds."""
    digest = hashlib.sha256(f'talox self-play {seed} {index}'.encode()).digest()
    return int.from_bytes(digest[:8], 'little') >> 1


def make_plan(positions, shard_positions, seed):
    count = -(-positions // shard_positions)
    return [{'index': i, 'seed': shard_seed(seed, i),
             'positions': min(shard_positions, positions - i * shard_positions)} for i in range(count)]


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


FILE_MODE = 0o666 & ~_umask()   # what a plainly created file would get


def finish_file(f, path):
    """Moves the written temporary file f into place under path, whole."""
    f.flush()
    os.fsync(f.fileno())
    os.chmod(f.name, FILE_MODE)
    os.replace(f.name, path)


def write_whole(path, data, mode='wb'):
    with tempfile.NamedTemporaryFile(mode, dir=os.path.dirname(path), delete=False) as f:
        f.write(data)
        finish_file(f, path)


class ShardStore:
    """The shard directory: the plan, the finished shards and their manifest."""

    def __init__(self, directory, settings):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        plan_path = os.path.join(directory, PLAN)
        if os.path.exists(plan_path):
            with open(plan_path) as f:
                saved = json.load(f)
            if saved['settings'] != settings:
                raise SystemExit(f'{directory} holds shards of other settings: {saved["settings"]}; '
                                 f'this run asks for {settings}')
        else:
            saved = {'settings': settings, 'shards': make_plan(settings['positions'],
                                                               settings['shard_positions'], settings['seed'])}
            write_whole(plan_path, json.dumps(saved, indent=1), 'w')
        self.plan = saved['shards']
        self.done = self._read_manifest()

    def path(self, index):
        return os.path.join(self.dir, f'shard-{index:06d}.bin')

    def _read_manifest(self):
        done = {}
        manifest = os.path.join(self.dir, MANIFEST)
        try:
            with open(manifest) as f:
                for line in f:
                    fields = line.rstrip('\n').split('\t')
                    if not line.endswith('\n') or len(fields) != len(MANIFEST_FIELDS):
                        continue  # a line torn by a crash: its shard is checked below
                    entry = dict(zip(MANIFEST_FIELDS, fields))
                    done[int(entry['index'])] = entry
        except FileNotFoundError:
            pass
        # A listed shard whose file is gone (joined into an output since deleted) is played again
        done = {i: e for i, e in done.items() if os.path.exists(self.path(i))}
        # Written again whole, so that new lines never continue a torn one
        write_whole(manifest, ''.join(self._line(e) for e in done.values()), 'w')
        # A shard renamed into place just before a crash, its manifest line unwritten, is whole
        for shard in self.plan:
            i = shard['index']
            if i not in done and os.path.exists(self.path(i)):
                with open(self.path(i), 'rb') as f:
                    records = f.read()
                if len(records) % RECORD_BYTES == 0 and records:
                    done[i] = self._list(shard, records, games=0, worker='?', seconds=0)
        return done

    @staticmethod
    def _line(entry):
        return '\t'.join(entry[k] for k in MANIFEST_FIELDS) + '\n'

    def _list(self, shard, records, games, worker, seconds):
        entry = {'index': str(shard['index']), 'seed': str(shard['seed']),
                 'positions': str(len(records) // RECORD_BYTES), 'games': str(games),
                 'sha256': hashlib.sha256(records).hexdigest(), 'worker': worker,
                 'seconds': f'{seconds:.2f}'}
        with open(os.path.join(self.dir, MANIFEST), 'a') as f:
            f.write(self._line(entry))
            f.flush()
            os.fsync(f.fileno())
        return entry

    def pending(self):
        return [s for s in self.plan if s['index'] not in self.done]

    def accept(self, result):
        """Stores a returned shard; False when that shard is already in (it is not counted twice)."""
        i = result['index']
        records = result['records']
        if i in self.done:
            return False
        if len(records) % RECORD_BYTES or not records:
            raise SystemExit(f'shard {i} from {result["worker"]} is not whole records ({len(records)} bytes)')
        write_whole(self.path(i), records)
        self.done[i] = self._list(self.plan[i], records, result['games'], result['worker'], result['seconds'])
        return True

    def assemble(self, output):
        """Joins the shards in order into output (whole or not at all), then drops the shard files."""
        with tempfile.NamedTemporaryFile('wb', dir=os.path.dirname(os.path.abspath(output)), delete=False) as out:
            for shard in self.plan:
                with open(self.path(shard['index']), 'rb') as f:
                    while block := f.read(1 << 24):
                        out.write(block)
            finish_file(out, output)
        for shard in self.plan:
            os.remove(self.path(shard['index']))


def run_selfplay(cl, shard_dir, output, template, positions, seed, log, shard_positions=SHARD_POSITIONS,
                 on_shard=None):
    """Plays the shards the directory lacks on the cluster and writes output from all of them.

    template is the talox_datagen command without --output, --seed, --positions and --concurrency;
    '{build}' stands for the worker's build directory and cl.token(path) for a shipped file;
    on_shard, when given, sees every shard's result as it is stored."""
    settings = {'positions': positions, 'shard_positions': shard_positions, 'seed': seed, 'command': template}
    store = ShardStore(shard_dir, settings)
    pending = store.pending()
    log(f'self-play: {len(store.plan)} shards of up to {shard_positions} positions, '
        f'{len(store.done)} already done')
    cl.wait_for_workers()
    progress = Progress(log, len(store.plan), 'shards', 'positions', already=len(store.done))
    refused = set()

    def submit(shard, workers=None):
        return cl.client.submit(cluster_tasks.run_shard, shard, cl.signature, template, cl.files,
                                key=f'talox-shard-{shard["index"]}-{os.urandom(4).hex()}',
                                priority=-shard['index'], workers=workers, allow_other_workers=False)

    from distributed import as_completed
    shard_of = {}
    for shard in pending:
        shard_of[submit(shard)] = shard
    running = as_completed(list(shard_of))
    try:
        for future in running:
            shard = shard_of.pop(future)
            if future.status == 'error':
                allowed = refuse_or_fail(cl, future, shard, refused, log)
                retry = submit(shard, workers=allowed)
                shard_of[retry] = shard
                running.add(retry)
                continue
            result = future.result()
            future.release()
            if not store.accept(result):
                log(f'self-play: shard {shard["index"]} arrived again from {result["worker"]}; not counted')
                continue
            progress.add(1, len(result['records']) // RECORD_BYTES, len(cl.workers()))
            if on_shard:
                on_shard(result)
    finally:
        if shard_of:
            cl.client.cancel(list(shard_of))
    store.assemble(output)
    total = sum(int(e['positions']) for e in store.done.values())
    log(f'self-play: {total} positions in {len(store.plan)} shards written to {output}')
    return total


def refuse_or_fail(cl, future, what, refused, log):
    """After a failed task: the workers left to run it again when a worker refused it for its build."""
    error = future.exception()
    if type(error).__name__ != 'BuildMismatch':
        raise SystemExit(f'task {what["index"]} failed: {type(error).__name__}: {error}')
    address = error.args[1]
    if address not in refused:
        refused.add(address)
        log(f'cluster: {error.args[0]}')
    allowed = [w for w in cl.workers() if w not in refused]
    if not allowed:
        raise SystemExit('cluster: no worker runs this build; ' + error.args[0])
    return allowed
