#!/bin/sh
# Installs the Debian packages the build and the tests need, when they are missing.
set -e
PACKAGES="g++ cmake make libgtest-dev libgmock-dev libsparsehash-dev"
# The default network is kept compressed; the build decompresses it before embedding it
PACKAGES="$PACKAGES zstd"
# The network pipeline trains and exports networks (its test a tiny one); the threaded OpenBLAS
# makes its matrix products about 25 times faster than the reference BLAS
PACKAGES="$PACKAGES python3-numpy python3-torch libopenblas0-pthread"
# Pictures of the training runs and of the generations' results
PACKAGES="$PACKAGES python3-matplotlib"
# Self-play and matches on many machines run as Dask tasks; the cluster test makes a
# self-signed certificate for the TLS path
PACKAGES="$PACKAGES python3-distributed openssl"
[ -n "$TALOX_EXTRA_PACKAGES" ] && PACKAGES="$PACKAGES $TALOX_EXTRA_PACKAGES"

missing=""
for p in $PACKAGES; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
