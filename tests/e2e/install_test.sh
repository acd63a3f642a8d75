#!/bin/sh
# Installs the build under a fresh prefix and plays a search with the installed engine from an
# empty folder: the binary alone must carry everything, the network included.
set -eu
build="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
mkdir "$work/empty"
cd "$work/empty"
printf 'position startpos moves e2e4\ngo depth 3\nquit\n' | "$work/prefix/bin/talox" > "$work/out.txt" 2>&1

fail() { echo "$1"; cat "$work/out.txt"; exit 1; }
[ -f "$work/prefix/share/doc/talox/LICENSE" ] || fail "no LICENSE installed"
grep -q '^info string NNUE evaluation using .* (built into the engine) enabled$' "$work/out.txt" \
  || fail "the installed engine did not search with its built-in network"
grep -q '^bestmove ' "$work/out.txt" || fail "no bestmove"
echo "installed engine played from an empty folder"
