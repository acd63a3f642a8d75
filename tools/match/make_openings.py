#!/usr/bin/python3
"""Balanced match openings that the training games never saw.

Each opening starts with a few uniformly random legal plies from the start position, is played
on by another engine (Ethereal by default) at a fixed depth, and is kept only when that engine's
deeper search calls it level. Neither the opening book nor the random openings of the self-play
generator take part, so a network is judged on positions its training did not choose.

    make_openings.py --count 1200 --seed 1 --output fresh.epd

Talox lists the legal moves and writes the FEN; the other engine picks the moves and judges.
"""

import argparse
import random
import subprocess
import sys

RANDOM_PLIES = 3          # uniform random plies from the start position
ENGINE_PLIES = 10         # then the other engine's own moves
MOVE_DEPTH = 8            # depth of those moves
CHECK_DEPTH = 14          # depth of the balance check
MAX_SCORE_CP = 50         # kept when the check's score is within this


class Uci:
    def __init__(self, command, options):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.send("uci")
        self.wait_for("uciok")
        for name, value in options:
            self.send(f"setoption name {name} value {value}")
        self.send("isready")
        self.wait_for("readyok")

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def lines_until(self, prefix):
        lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("engine ended unexpectedly")
            line = line.strip()
            lines.append(line)
            if line.startswith(prefix):
                return lines

    def wait_for(self, prefix):
        return self.lines_until(prefix)[-1]

    def close(self):
        self.send("quit")
        self.proc.wait(timeout=10)


def legal_moves(talox, moves):
    talox.send(position_command(moves))
    talox.send("go perft 1")
    lines = talox.lines_until("Nodes searched")
    return [line.split(":")[0] for line in lines if line.endswith(": 1")]


def fen_of(talox, moves):
    talox.send(position_command(moves))
    talox.send("d")
    return talox.wait_for("Fen:")[len("Fen:"):].strip()


def position_command(moves):
    return "position startpos" + (" moves " + " ".join(moves) if moves else "")


def search(engine, moves, depth):
    """Best move and score in centipawns for the side to move (None for a mate score)."""
    engine.send(position_command(moves))
    engine.send(f"go depth {depth}")
    score = None
    for line in engine.lines_until("bestmove"):
        words = line.split()
        if words[:1] == ["info"] and "score" in words:
            kind, value = words[words.index("score") + 1:words.index("score") + 3]
            score = int(value) if kind == "cp" else None
    return words[1], score


def make_opening(rng, talox, judge):
    moves = []
    for _ in range(RANDOM_PLIES):
        choices = legal_moves(talox, moves)
        if not choices:
            return None
        moves.append(rng.choice(choices))
    for _ in range(ENGINE_PLIES):
        move, _ = search(judge, moves, MOVE_DEPTH)
        if move in ("(none)", "0000"):
            return None
        moves.append(move)
    if not legal_moves(talox, moves):
        return None
    _, score = search(judge, moves, CHECK_DEPTH)
    if score is None or abs(score) > MAX_SCORE_CP:
        return None
    return fen_of(talox, moves)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--talox", default="build/talox")
    parser.add_argument("--judge", default="/usr/games/ethereal-chess")
    parser.add_argument("--exclude", nargs="*", default=[],
                        help="opening files whose positions must not repeat")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    talox = Uci([args.talox], [("Experience Enabled", "false")])
    judge = Uci([args.judge], [("ContemptDrawPenalty", 0), ("ContemptComplexity", 0)])
    seen = set()
    for name in args.exclude:
        with open(name) as f:
            seen.update(" ".join(line.split()[:4]) for line in f if line.strip())
    kept = tried = 0
    with open(args.output, "w") as out:
        while kept < args.count:
            tried += 1
            fen = make_opening(rng, talox, judge)
            if fen is None or " ".join(fen.split()[:4]) in seen:
                continue
            seen.add(" ".join(fen.split()[:4]))
            out.write(fen + "\n")
            out.flush()
            kept += 1
            if kept % 50 == 0:
                print(f"{kept} openings kept of {tried} tried", file=sys.stderr)
    talox.close()
    judge.close()
    print(f"{kept} openings kept of {tried} tried", file=sys.stderr)


if __name__ == "__main__":
    main()
