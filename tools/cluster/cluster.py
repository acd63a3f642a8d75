"""The Dask cluster the tools run their tasks on: a scheduler given by address, or a local
cluster on this machine's loopback address when none is given.

A Dask scheduler runs whatever its clients send, and its workers whatever it sends them, so
a scheduler beyond this machine is used only over TLS with certificates, unless the caller
says otherwise with --allow-insecure-remote-scheduler."""
import hashlib
import ipaddress
import logging
import os
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import build_signature  # noqa: E402
import cluster_tasks  # noqa: E402

WORKER_SETUP = os.path.join(HERE, 'talox_worker.py')
LOOPBACK = '127.0.0.1'
CONNECT_TIMEOUT_S = 30


def add_arguments(parser):
    g = parser.add_argument_group('cluster')
    g.add_argument('--scheduler', help='Dask scheduler address, tls://HOST:PORT (default: a local '
                   'cluster on the loopback address)')
    g.add_argument('--tls-ca', help='CA certificate (PEM) that signed the cluster\'s certificates')
    g.add_argument('--tls-cert', help='this client\'s certificate (PEM)')
    g.add_argument('--tls-key', help='this client\'s private key (PEM)')
    g.add_argument('--allow-insecure-remote-scheduler', action='store_true',
                   help='connect to a scheduler on another machine without TLS: anyone who can '
                   'reach it can run code on every worker')


def is_loopback(host):
    if host == 'localhost':
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def check_address(address, tls_files, allow_insecure):
    """The reason not to connect to this scheduler address, or None."""
    url = urllib.parse.urlsplit(address if '://' in address else 'tcp://' + address)
    if url.scheme not in ('tcp', 'tls') or not url.hostname or not url.port:
        return f'the scheduler address {address} is not tcp://HOST:PORT or tls://HOST:PORT'
    if url.scheme == 'tls' and not all(tls_files):
        return 'a tls:// scheduler needs --tls-ca, --tls-cert and --tls-key'
    if url.scheme == 'tcp' and not is_loopback(url.hostname) and not allow_insecure:
        return (f'refusing the scheduler {address}: it is not on this machine and the connection '
                'is not encrypted; use tls:// with certificates, or '
                '--allow-insecure-remote-scheduler on a network you trust')
    return None


class Cluster:
    """The client, the local cluster when it started one, and the build signature of the run."""

    def __init__(self, args, build, local_cores, log):
        import cloudpickle
        from distributed import Client

        cloudpickle.register_pickle_by_value(cluster_tasks)
        self.local = None
        self.files = {}   # shipped files by content key: (name, data future)
        self.signature = build_signature.signature(build)
        log(f'cluster: this build is {build_signature.describe(self.signature)}')
        tls_files = (args.tls_ca, args.tls_cert, args.tls_key)
        if args.scheduler:
            problem = check_address(args.scheduler, tls_files, args.allow_insecure_remote_scheduler)
            if problem:
                raise SystemExit(problem)
            security = None
            if args.scheduler.startswith('tls://'):
                from distributed.security import Security
                security = Security(tls_ca_file=args.tls_ca, tls_client_cert=args.tls_cert,
                                    tls_client_key=args.tls_key, require_encryption=True)
            self.client = Client(args.scheduler, security=security, timeout=CONNECT_TIMEOUT_S)
        else:
            self.local = self._start_local(build, local_cores)
            self.client = Client(self.local, timeout=CONNECT_TIMEOUT_S)
        info = self.client.scheduler_info()
        log(f'cluster: scheduler {self.client.scheduler.address}, {len(info["workers"])} workers, '
            f'{self.threads()} cores')
        if 'dashboard' in info.get('services', {}) and self.client.run_on_scheduler(cluster_tasks.has_bokeh):
            log(f'cluster: dashboard at {self.client.dashboard_link}')

    @staticmethod
    def _start_local(build, cores):
        from distributed import LocalCluster
        # One worker for the whole machine, one task per core, listening on loopback only
        return LocalCluster(n_workers=1, threads_per_worker=cores, processes=True, host=LOOPBACK,
                            protocol='tcp://', dashboard_address=LOOPBACK + ':0',
                            worker_dashboard_address=LOOPBACK + ':0', silence_logs=logging.ERROR,
                            preload=[WORKER_SETUP], preload_argv=['--talox-build', build])

    def workers(self):
        return self.client.scheduler_info()['workers']

    def threads(self):
        return sum(w['nthreads'] for w in self.workers().values())

    def wait_for_workers(self):
        start = time.monotonic()
        while not self.workers():
            if time.monotonic() - start > CONNECT_TIMEOUT_S:
                raise SystemExit('no worker joined the scheduler')
            time.sleep(0.2)

    def token(self, path):
        """Ships a file the workers need; returns the placeholder that stands for its local copy.

        Every worker gets a copy at once: data held by one worker only would be lost with it, and
        scattered data cannot be made again (later workers copy it from the others)."""
        with open(path, 'rb') as f:
            data = f.read()
        key = hashlib.sha256(data).hexdigest()
        if key not in self.files:
            self.files[key] = (os.path.basename(path), self.client.scatter(data, hash=True, broadcast=True))
        return '{file:' + key + '}'

    def close(self):
        self.client.close()
        if self.local is not None:
            self.local.close()

