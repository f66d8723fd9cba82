#!/usr/bin/env python3
"""Compile-cost benchmark: generates modules of 1250, 2500 and 5000 lines, compiles each
with `emberlyn --compile`, and prints wall time and the heap high-water the firmware
logs. Compilation should grow linearly: the per-line figures stay flat.

    bench/compile_5000_lines.py [--emberlyn build/emberlyn] [--runs 3]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

BLOCK = '''\
def func_{n}(a, b=2, *args, key=None, **kw):
    total = 0
    for i in range(a):
        if i % 3 == 0 and b:
            total += i * b
        elif i > 10:
            continue
        else:
            total -= args[0] if args else 1
    try:
        value = kw["x"]
    except KeyError as e:
        value = None
    finally:
        total += 1
    squares = [x * x for x in range(b) if x]
    return total, value, squares, {{k: v for k, v in kw.items()}}


class Class_{n}(Base):
    attr = {n}

    def method(self, x):
        with self.lock as held:
            return super().method(x) + self.attr

'''
LINES_PER_BLOCK = BLOCK.count("\n")


def module(n_lines):
    parts = []
    n = 0
    while (n + 1) * LINES_PER_BLOCK <= n_lines:
        parts.append(BLOCK.format(n=n))
        n += 1
    src = "".join(parts)
    pad = n_lines - src.count("\n")
    return src + "x = 1\n" * pad


def measure(emberlyn, n_lines, runs):
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(module(n_lines))
        path = f.name
    try:
        best = None
        for _ in range(runs):
            t0 = time.perf_counter()
            r = subprocess.run([emberlyn, "--compile", path], capture_output=True)
            dt = time.perf_counter() - t0
            if r.returncode != 0:
                sys.exit("compile failed: " + r.stdout.decode(errors="replace")[-500:])
            best = dt if best is None else min(best, dt)
        m = re.search(rb"heap high-water (\d+) bytes", r.stderr)
        peak = int(m.group(1)) if m else -1
        return best, peak, len(r.stdout)
    finally:
        os.unlink(path)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--emberlyn", default=os.path.join(os.path.dirname(here), "build", "emberlyn"))
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    # Process start-up is part of every run; the empty module shows its share.
    base, _, _ = measure(args.emberlyn, 1, args.runs)
    print("%8s %10s %12s %14s %16s" % ("lines", "time (s)", "us/line", "peak heap (B)", "heap B/line"))
    for n in (1250, 2500, 5000):
        t, peak, _ = measure(args.emberlyn, n, args.runs)
        print("%8d %10.3f %12.1f %14d %16.1f" % (n, t, (t - base) / n * 1e6, peak, peak / n))
    print("(start-up of an empty compile: %.3f s, subtracted in us/line)" % base)


if __name__ == "__main__":
    main()
