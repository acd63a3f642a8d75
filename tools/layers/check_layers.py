#!/usr/bin/env python3
"""Checks that no source file includes a header of a higher layer.

The layers, from the bottom: board, evaluation, stores, search, frontend.
A file may include headers of its own layer and of the layers below it.
"""
import os
import re
import sys

LAYERS = ["board", "evaluation", "stores", "search", "frontend"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def layer_of(path):
    top = path.split("/", 1)[0]
    return LAYERS.index(top) if top in LAYERS else None


def problems_in(src):
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            rel = os.path.relpath(os.path.join(folder, name), src)
            own = layer_of(rel)
            if own is None:
                yield f"{rel}: lies in no layer folder ({', '.join(LAYERS)})"
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                for target in INCLUDE.findall(f.read()):
                    other = layer_of(target)
                    if other is None:
                        yield f"{rel}: includes \"{target}\", which is not written from src/"
                    elif other > own:
                        yield f"{rel}: includes \"{target}\" of a higher layer"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.join(here, "..", "..", "src")
    problems = sorted(problems_in(src))
    for p in problems:
        print(f"layer check: {p}", file=sys.stderr)
    if problems:
        print(f"layer check: layers from the bottom: {' < '.join(LAYERS)}", file=sys.stderr)
        return 1
    print("layer check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
