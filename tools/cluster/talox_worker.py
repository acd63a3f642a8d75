"""Dask worker set-up for Talox tasks: `dask worker ADDRESS --preload tools/cluster/talox_worker.py`.

Finds this checkout's build (or --talox-build DIR) and computes its signature once at the
worker's start; every task compares it with the signature the client's build sent."""
import os
import sys

import click

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import build_signature  # noqa: E402

DEFAULT_BUILD = os.path.join(os.path.dirname(os.path.dirname(HERE)), 'build')


@click.command()
@click.option('--talox-build', default=DEFAULT_BUILD, show_default=True,
              help='CMake build directory whose binaries this worker runs')
def dask_setup(worker, talox_build):
    build = os.path.abspath(talox_build)
    sig = build_signature.signature(build)
    cache = os.path.join(worker.local_directory, 'talox_files')
    os.makedirs(cache, exist_ok=True)
    worker.talox = {'build': build, 'signature': sig, 'cache': cache}
    print(f'talox worker {worker.address}: {build}, {build_signature.describe(sig)}', flush=True)
