#!/usr/bin/python3
"""Differential runner for tests/py: one Python program, run by the board and by CPython.

    _run.py --emberlyn PATH [--reference PYTHON] [--timeout SECONDS] FILE.py

The program is run by the board's direct-run mode (`emberlyn --clock virtual --run
FILE.py`) and, unless FILE.py.exp exists, by the reference interpreter (default
/usr/bin/python3), both in the program's directory with stdin closed. The two runs must
give the same stdout, byte for byte, and the same exit status. stderr is not compared
(tracebacks differ) but is shown when a run does not match. A reference run that ends
on SIGINT (an uncaught KeyboardInterrupt) counts as exit status 130, the board's code.

Where the board deliberately differs from CPython, FILE.py.exp holds what the board must
print instead, and CPython is not run. Its format:

    # <one line: why this program's output differs from CPython's>
    # exit: N                     (optional, directly after; default 0)
    <the expected stdout, exactly, to the end of the file>

The first line is required and must start with "# " followed by the reason. Exit status
of the runner: 0 match, 1 mismatch (or a run timed out), 2 bad use or a bad .exp file.

Programs in a directory named `files` write files, so each run gets a scratch place of
its own: CPython runs a copy of the program in a fresh temporary directory (its current
directory and the program's), and the board runs with a fresh flash image
(`--flash DIR/flash.img`), whose drive the direct run mounts at "/" with cwd "/".
"""

import argparse
import difflib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile


def run(cmd, cwd, timeout):
    try:
        p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout)
    except subprocess.TimeoutExpired as e:
        return None, e.stdout or b"", e.stderr or b""
    return p.returncode, p.stdout, p.stderr


def normalise_status(rc):
    if rc == -signal.SIGINT:
        return 130
    return rc


def read_exp(path):
    """(reason, exit status, expected stdout) from a .exp file; raises ValueError."""
    with open(path, "rb") as f:
        data = f.read()
    first, sep, rest = data.partition(b"\n")
    if not first.startswith(b"# ") or not first[2:].strip():
        raise ValueError(f"{path}: the first line must be '# <why the output differs>'")
    status = 0
    second, sep2, after = rest.partition(b"\n")
    m = re.fullmatch(rb"# exit: (-?\d+)", second)
    if m:
        status = int(m.group(1))
        rest = after if sep2 else b""
    return first[2:].decode(errors="replace").strip(), status, rest


def show(label, out):
    text = out.decode(errors="replace")
    sys.stdout.write(f"--- {label} ---\n{text}")
    if text and not text.endswith("\n"):
        sys.stdout.write("\n")


def main(argv=None):
    ap = argparse.ArgumentParser(description="Compare a Python program's run on the board "
                                 "with CPython's (or with FILE.exp).")
    ap.add_argument("--emberlyn", required=True)
    ap.add_argument("--reference", default="/usr/bin/python3")
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("file")
    args = ap.parse_args(argv)

    # The runs happen in the program's directory: paths given relative to here must hold.
    if os.sep in args.emberlyn:
        args.emberlyn = os.path.abspath(args.emberlyn)
    if os.sep in args.reference:
        args.reference = os.path.abspath(args.reference)
    path = os.path.abspath(args.file)
    if not os.path.isfile(path):
        print(f"_run.py: no such program: {args.file}")
        return 2
    cwd = os.path.dirname(path)
    exp_path = path + ".exp"
    scratch = os.path.basename(cwd) == "files"
    with tempfile.TemporaryDirectory(prefix="emberlyn-py-") as tmp:
        return compare(args, path, cwd, exp_path, scratch, tmp)


def compare(args, path, cwd, exp_path, scratch, tmp):
    ref_path, ref_cwd = path, cwd
    board_cmd = [args.emberlyn, "--clock", "virtual", "--run", path]
    board_cwd = cwd
    if scratch:
        ref_cwd = os.path.join(tmp, "reference")
        board_cwd = os.path.join(tmp, "board")
        os.mkdir(ref_cwd)
        os.mkdir(board_cwd)
        ref_path = os.path.join(ref_cwd, os.path.basename(path))
        shutil.copyfile(path, ref_path)
        board_cmd = [args.emberlyn, "--clock", "virtual", "--flash",
                     os.path.join(board_cwd, "flash.img"), "--run", path]

    if os.path.exists(exp_path):
        try:
            reason, want_status, want_out = read_exp(exp_path)
        except (ValueError, OSError) as e:
            print(f"_run.py: bad expectation file: {e}")
            return 2
        want_label = f"expected ({os.path.basename(exp_path)}: {reason})"
        want_err = b""
    else:
        rc, want_out, want_err = run([args.reference, ref_path], ref_cwd, args.timeout)
        if rc is None:
            print(f"_run.py: the reference run timed out after {args.timeout} s")
            return 1
        want_status = normalise_status(rc)
        want_label = f"reference ({args.reference})"

    rc, got_out, got_err = run(board_cmd, board_cwd, args.timeout)
    if rc is None:
        print(f"_run.py: the board's run timed out after {args.timeout} s")
        show("board stdout so far", got_out)
        show("board stderr", got_err)
        return 1

    problems = []
    if got_out != want_out:
        problems.append("stdout differs")
    if rc != want_status:
        problems.append(f"exit status {rc}, expected {want_status}")
    if not problems:
        return 0

    print(f"MISMATCH {args.file}: " + "; ".join(problems))
    if got_out != want_out:
        diff = difflib.unified_diff(
            want_out.decode(errors="replace").splitlines(keepends=True),
            got_out.decode(errors="replace").splitlines(keepends=True),
            fromfile=want_label, tofile="board")
        sys.stdout.writelines(line if line.endswith("\n") else line + "\n" for line in diff)
    if want_err:
        show("reference stderr", want_err)
    show("board stderr", got_err)
    return 1


if __name__ == "__main__":
    sys.exit(main())
