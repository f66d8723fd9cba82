#!/usr/bin/python3
"""Benchmarks: each program run by the board (direct-run mode) and by CPython, in turn.

    bench/run.py [--emberlyn PATH] [--python PATH] [--runs N]

Every program prints a checksum; both interpreters must print the same. For each program
the best of N alternating runs of each side is kept; the table shows both times, the
board/CPython ratio, and the geometric mean of the ratios (below 1: the board is faster).
The big-integer programs follow on their own lines, outside the mean.
Build the board with -DCMAKE_BUILD_TYPE=Release for meaningful numbers.
"""

import argparse
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = ["sched.py", "fib_tak.py", "nqueens.py", "records.py", "methods.py", "sieve.py"]
# Big-integer arithmetic: reported on its own, outside the interpreter's geometric mean.
BIGINT_PROGRAMS = ["pidigits.py"]
# Room for the largest program; the chip's own defaults are far smaller.
BOARD_ARGS = ["--clock", "virtual", "--heap", "16M", "--pystack", "256K"]


def timed(cmd):
    start = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, stdin=subprocess.DEVNULL, timeout=600)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({p.returncode}):\n{p.stderr.decode(errors='replace')}")
    return elapsed, p.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emberlyn", default=os.path.join(HERE, "..", "build", "emberlyn"))
    ap.add_argument("--python", default="/usr/bin/python3")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    def measure(name):
        path = os.path.join(HERE, name)
        board_best = cpy_best = math.inf
        board_out = cpy_out = None
        for _ in range(args.runs):
            t, board_out = timed([args.emberlyn, *BOARD_ARGS, "--run", path])
            board_best = min(board_best, t)
            t, cpy_out = timed([args.python, path])
            cpy_best = min(cpy_best, t)
        if board_out != cpy_out:
            sys.exit(f"{name}: checksums differ: board {board_out!r}, CPython {cpy_out!r}")
        ratio = board_best / cpy_best
        print(f"{name:<14}{board_best:>10.3f}{cpy_best:>11.3f}{ratio:>8.2f}")
        return ratio

    ratios = []
    print(f"{'program':<14}{'board s':>10}{'CPython s':>11}{'ratio':>8}")
    for name in PROGRAMS:
        ratios.append(measure(name))
    gmean = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
    print(f"{'geometric mean':<35}{gmean:>8.2f}")
    for name in BIGINT_PROGRAMS:
        measure(name)

if __name__ == "__main__":
    main()
