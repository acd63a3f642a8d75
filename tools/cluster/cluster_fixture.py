"""Real Dask schedulers and workers as separate processes on the loopback address, for tests."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
START_TIMEOUT_S = 60


def dask_command(role):
    dask = shutil.which('dask')
    if dask:
        return [dask, role]
    return [sys.executable, '-m', f'distributed.cli.dask_{role}']


def self_signed_certificate(directory):
    """(cert, key) of one self-signed certificate that serves as CA, scheduler, worker and client."""
    cert, key = os.path.join(directory, 'cluster.pem'), os.path.join(directory, 'cluster.key')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
                    '-subj', '/CN=talox-cluster-test', '-addext', 'subjectAltName=IP:127.0.0.1',
                    '-keyout', key, '-out', cert], check=True, capture_output=True)
    return cert, key


class LocalProcesses:
    """A scheduler and its workers; stop() ends every process it started."""

    def __init__(self, directory, tls=None):
        self.dir = directory
        self.tls = tls
        self.workers = []
        self.logs = []
        self.scheduler_file = os.path.join(directory, 'scheduler.json')
        cmd = dask_command('scheduler') + ['--host', '127.0.0.1', '--port', '0', '--no-dashboard',
                                           '--scheduler-file', self.scheduler_file]
        if tls:
            cmd += ['--protocol', 'tls'] + self._tls_options()
        self.scheduler = self._start(cmd, 'scheduler.log')
        deadline = time.monotonic() + START_TIMEOUT_S
        while not os.path.exists(self.scheduler_file):
            if time.monotonic() > deadline or self.scheduler.poll() is not None:
                raise RuntimeError('the scheduler did not start: ' + self.log('scheduler.log'))
            time.sleep(0.1)
        time.sleep(0.2)
        with open(self.scheduler_file) as f:
            self.address = json.load(f)['address']

    def _tls_options(self):
        cert, key = self.tls
        return ['--tls-ca-file', cert, '--tls-cert', cert, '--tls-key', key]

    def _start(self, cmd, log_name):
        log = open(os.path.join(self.dir, log_name), 'w')
        self.logs.append(log)
        return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, cwd=self.dir)

    def log(self, name):
        with open(os.path.join(self.dir, name), errors='replace') as f:
            return f.read()

    def add_worker(self, build, threads=2, taskset=None):
        """Starts a worker (no nanny, so that killing it kills it) and waits until it has joined;
        taskset pins it and its engines to those cores."""
        name = f'worker{len(self.workers)}'
        local = tempfile.mkdtemp(dir=self.dir, prefix=name + '-')
        # The address goes first: the words after it are the preload's options
        cmd = dask_command('worker') + [self.address, '--host', '127.0.0.1',
                                        '--nthreads', str(threads), '--no-nanny', '--name', name,
                                        '--local-directory', local, '--no-dashboard']
        if self.tls:
            cmd += self._tls_options()
        cmd += ['--preload', os.path.join(HERE, 'talox_worker.py'), '--talox-build', build]
        if taskset:
            cmd = ['taskset', '-c', taskset] + cmd
        process = self._start(cmd, name + '.log')
        deadline = time.monotonic() + START_TIMEOUT_S
        while 'talox worker' not in self.log(name + '.log') or 'Registered to' not in self.log(name + '.log'):
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError(f'{name} did not start: ' + self.log(name + '.log'))
            time.sleep(0.1)
        self.workers.append(process)
        return process

    def kill(self, worker):
        worker.send_signal(signal.SIGKILL)
        worker.wait()

    def stop(self):
        for p in self.workers + [self.scheduler]:
            if p.poll() is None:
                p.terminate()
        for p in self.workers + [self.scheduler]:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for log in self.logs:
            log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
