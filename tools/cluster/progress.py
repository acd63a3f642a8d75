"""Progress lines of a cluster job: units done, rate, workers connected and the time left."""
import time

INTERVAL_S = 5


def duration(seconds):
    s = int(seconds)
    return f'{s // 3600}h{s // 60 % 60:02d}m{s % 60:02d}s'


class Progress:
    """Counts the units (shards, pairs) done and the amount (positions, games) they brought."""

    def __init__(self, log, total, unit, rate_unit, already=0):
        self.log, self.total, self.unit, self.rate_unit = log, total, unit, rate_unit
        self.start = time.monotonic()
        self.last = 0.0
        self.already = already
        self.done = already
        self.amount = 0

    def add(self, units, amount, workers, extra='', force=False):
        self.done += units
        self.amount += amount
        now = time.monotonic()
        if not force and now - self.last < INTERVAL_S and self.done < self.total:
            return
        self.last = now
        elapsed = max(now - self.start, 1e-9)
        session = self.done - self.already
        left = duration((self.total - self.done) * elapsed / session) if session else '?'
        self.log(f'{self.unit} {self.done}/{self.total}  {self.amount / elapsed:.0f} {self.rate_unit}/s  '
                 f'workers {workers}  time left {left}{extra}')
