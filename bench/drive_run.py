#!/usr/bin/python3
"""Drive benchmark: bench/drive_1mb.py as boot.py on a freshly formatted board.

    bench/drive_run.py [--emberlyn PATH]

Flash page erases come from the flash model's counters on the bench at the end of the
first program pass, less those of a boot whose boot.py prints the same lines without
touching the drive (both boots leave /boot_out.txt as it is). Board time: the flash
model charges none for its operations and the program reads no clock, so the transfer
takes 0 ms of virtual time; the figure printed is read at the program's markers. Wall time is that of direct
runs on the same image (best of --runs), less a run of an empty program. Build the board
with -DCMAKE_BUILD_TYPE=Release for meaningful wall times.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "board"))
from board import Board  # noqa: E402

DONE = b"\r\nProgram finished.\r\n"
MIB = 1024 * 1024


BASELINE = b"""print("drive bench: begin")
print("drive bench: written")
print("drive bench: read", 1048576, True)
"""


def boot_counts(emberlyn, image):
    """Boots once to the end of the first program pass: (board ms, erases, console)."""
    b = Board(emberlyn, flash=image).start()
    out = b.expect_console(DONE, timeout=600)
    erases = b.bench("flash_stats")["erase"]["total"]
    b.stop()
    return erases, out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emberlyn", default=os.path.join(HERE, "..", "build", "emberlyn"))
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="emberlyn-drive-bench-")
    try:
        image = os.path.join(tmp, "flash.img")
        boot_counts(args.emberlyn, image)  # formats the drive
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        base_py = os.path.join(tmp, "baseline.py")
        with open(base_py, "wb") as f:
            f.write(BASELINE)

        def put_boot(path):
            subprocess.run(["mcopy", "-o", "-i", image, path, "::boot.py"], check=True, env=env)

        put_boot(base_py)
        boot_counts(args.emberlyn, image)  # /boot_out.txt now holds the lines both print
        base_erases, _ = boot_counts(args.emberlyn, image)
        put_boot(os.path.join(HERE, "drive_1mb.py"))
        erases, out = boot_counts(args.emberlyn, image)
        if b"drive bench: read 1048576 True" not in out:
            sys.exit(f"the read-back did not match: {out!r}")
        b = Board(args.emberlyn, flash=image).start()
        b.expect_console(b"drive bench: begin", timeout=600)
        t0 = b.bench("time")["ms"]
        b.expect_console(b"drive bench: written", timeout=600)
        board_write_ms = b.bench("time")["ms"] - t0
        b.stop()
        prog = os.path.join(HERE, "drive_1mb.py")
        empty = os.path.join(tmp, "empty.py")
        with open(empty, "w") as f:
            f.write("pass\n")

        def wall(path):
            best = float("inf")
            for _ in range(args.runs):
                start = time.perf_counter()
                p = subprocess.run([args.emberlyn, "--flash", image, "--run", path], capture_output=True,
                                   stdin=subprocess.DEVNULL, timeout=600)
                best = min(best, time.perf_counter() - start)
                if p.returncode != 0:
                    sys.exit(f"direct run of {path} failed: {p.stderr.decode(errors='replace')}")
            return best

        moved = wall(prog) - wall(empty)
        print(f"1 MiB written and read back on the drive")
        print(f"  board time (write, between the markers): {board_write_ms} ms")
        print(f"  wall time (write + read, direct run): {moved * 1000:.1f} ms, "
              f"{2 * MIB / 1024 / max(moved, 1e-9):.0f} KiB/s")
        print(f"  flash erases per MiB written: {erases - base_erases}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
