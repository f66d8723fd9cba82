"""Start and drive a simulated Emberlyn board from a test.

    with Board(emberlyn_path) as b:          # fresh flash, virtual clock, bench socket
        b.bench("ping")
        b.console_send(b"abc")
        b.expect_console(b"abc")             # console output as kept by the host

A Board runs `emberlyn` on a temporary flash file (unless one is given) with its
bench on a Unix socket and the console on a Unix socket ("unix"), a pty ("pty"),
or the process's stdin/stdout ("stdio"). Standard library only.
"""

import argparse
import base64
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# Wall-clock safety limits only; board behaviour is checked on the board's clock.
START_TIMEOUT = 30.0
REPLY_TIMEOUT = 60.0


def _short(data, keep=160):
    """repr of data, shortened in the middle for failure messages."""
    if len(data) <= 2 * keep:
        return repr(data)
    return f"{data[:keep]!r} ... ({len(data)} bytes) ... {data[-keep:]!r}"


class BenchError(Exception):
    """The bench answered {"ok": false, ...}."""

    def __init__(self, op, reply):
        super().__init__(f"bench {op}: {reply.get('error', reply)}")
        self.reply = reply


class BenchClient:
    """One connection to the bench socket: a JSON request per line, one reply each."""

    def __init__(self, path, timeout=REPLY_TIMEOUT):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b""

    def send_line(self, line):
        if isinstance(line, str):
            line = line.encode()
        self.sock.sendall(line + b"\n")

    def read_reply(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("bench closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def request(self, op, **args):
        """The raw reply object, ok or not."""
        self.send_line(json.dumps(dict(op=op, **args)))
        return self.read_reply()

    def __call__(self, op, **args):
        """The reply of a request that must succeed."""
        reply = self.request(op, **args)
        if reply.get("ok") is not True:
            raise BenchError(op, reply)
        return reply

    def close(self):
        self.sock.close()


class Board:
    def __init__(self, emberlyn, console="unix", clock="virtual", flash=None, args=()):
        self.emberlyn = emberlyn
        self.console_kind = console
        self.clock = clock
        self.flash = flash
        self.extra_args = list(args)
        self.proc = None
        self.tmp = None
        self.bench = None
        self.console_path = None     # unix socket path or pty slave path
        self.console_fd = None       # our end of the console (pty slave fd)
        self.console_sock = None
        self.seen = b""              # console output read over the bench, not yet consumed
        self.term_seen = b""         # read on the terminal side, not yet consumed
        self.stderr_lines = []
        self._stderr_thread = None
        self.final_log = ""

    # --- life cycle -----------------------------------------------------------------
    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="emberlyn-test-")
        if self.flash is None:
            self.flash = os.path.join(self.tmp, "flash.img")
        self.bench_path = os.path.join(self.tmp, "bench.sock")
        self.log_path = os.path.join(self.tmp, "board.log")
        cmd = [self.emberlyn, "--flash", self.flash, "--bench", self.bench_path,
               "--clock", self.clock, "--log", self.log_path]
        if self.console_kind == "unix":
            self.console_path = os.path.join(self.tmp, "console.sock")
            cmd += ["--console", "unix:" + self.console_path]
        elif self.console_kind == "pty":
            cmd += ["--console", "pty"]
        else:
            cmd += ["--console", "stdio"]
        cmd += self.extra_args
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.PIPE if self.console_kind == "stdio" else subprocess.DEVNULL,
            stdout=subprocess.PIPE if self.console_kind == "stdio" else subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self._stderr_thread = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_thread.start()
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                self._stderr_thread.join(5)
                raise RuntimeError(f"emberlyn exited with {self.proc.returncode}: "
                                   + "".join(self.stderr_lines))
            if self.console_kind == "pty" and self.console_path is None:
                for line in list(self.stderr_lines):
                    if line.startswith("emberlyn: console on "):
                        self.console_path = line.split("console on ", 1)[1].strip()
            ready = os.path.exists(self.bench_path) and (
                self.console_kind != "pty" or self.console_path is not None)
            if ready:
                try:
                    self.bench = BenchClient(self.bench_path)
                    break
                except OSError:
                    pass
            if time.monotonic() > deadline:
                raise RuntimeError("the board did not open its bench socket")
            time.sleep(0.02)
        return self

    def _read_stderr(self):
        for raw in self.proc.stderr:
            self.stderr_lines.append(raw.decode(errors="replace"))

    def stop(self):
        """Stops the board (SIGTERM) and returns its exit status."""
        rc = None
        if self.console_sock is not None:
            self.console_sock.close()
            self.console_sock = None
        if self.console_fd is not None:
            os.close(self.console_fd)
            self.console_fd = None
        self.term_seen = b""
        if self.bench is not None:
            self.bench.close()
            self.bench = None
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(20)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            rc = self.proc.returncode
            if self._stderr_thread:
                self._stderr_thread.join(5)
            for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                if f:
                    f.close()
            self.proc = None
        if self.tmp:
            self.final_log = self.log_text()
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None
        return rc

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def stderr_text(self):
        return "".join(self.stderr_lines)

    def log_text(self):
        if self.tmp is None:
            return self.final_log
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def problems(self):
        """Signs of a crashed chip or a sanitizer report, for tearDown checks."""
        text = self.stderr_text() + self.log_text()
        marks = ("stopped on signal", "AddressSanitizer", "runtime error:", "LeakSanitizer")
        return [line for line in text.splitlines() if any(m in line for m in marks)]

    # --- the console as the bench sees it ---------------------------------------------
    def console_send(self, data):
        return self.bench("console_send", data=base64.b64encode(data).decode())

    def console_read(self):
        """Console output since the last read (kept by the host, bounded)."""
        return base64.b64decode(self.bench("console_read")["data"])

    def expect_console(self, expected, timeout=REPLY_TIMEOUT):
        """Waits until `expected` appears in the console output and consumes up to it.
        Returns what came before it."""
        deadline = time.monotonic() + timeout
        while True:
            i = self.seen.find(expected)
            if i >= 0:
                before = self.seen[:i]
                self.seen = self.seen[i + len(expected):]
                return before
            if time.monotonic() > deadline:
                raise AssertionError(f"console never showed {_short(expected)}; got {_short(self.seen)}")
            more = self.console_read()
            if more:
                self.seen += more
            else:
                time.sleep(0.005)

    # --- the console as a terminal sees it --------------------------------------------
    def open_console(self, timeout=30):
        if self.console_kind not in ("pty", "unix"):
            raise ValueError("open_console needs a pty or unix console")
        # The board may still be setting its console up when the bench is already there.
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.console_kind == "pty":
                    self.console_fd = os.open(self.console_path, os.O_RDWR | os.O_NOCTTY)
                else:
                    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    try:
                        sock.connect(self.console_path)
                    except OSError:
                        sock.close()
                        raise
                    self.console_sock = sock
                return
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)

    def _console_io(self):
        if self.console_sock is not None:
            return self.console_sock.fileno()
        if self.console_fd is not None:
            return self.console_fd
        if self.proc is not None and self.console_kind == "stdio":
            return None
        raise RuntimeError("console not open")

    def term_write(self, data):
        if self.console_kind == "stdio":
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
            return
        fd = self._console_io()
        while data:
            n = os.write(fd, data)
            data = data[n:]

    def term_expect(self, expected, timeout=REPLY_TIMEOUT):
        """Reads the terminal side until `expected` arrives; consumes up to it and
        returns what came before it."""
        fd = self.proc.stdout.fileno() if self.console_kind == "stdio" else self._console_io()
        deadline = time.monotonic() + timeout
        while expected not in self.term_seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"terminal never showed {_short(expected)}; got {_short(self.term_seen)}")
            r, _, _ = select.select([fd], [], [], left)
            if r:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise AssertionError(f"console closed; got {_short(self.term_seen)}")
                self.term_seen += chunk
        before, _, self.term_seen = self.term_seen.partition(expected)
        return before

    def enter_repl(self):
        """From the wait after the program (a terminal attached): a key opens the REPL.
        Consumes the console output (bench view) up to the first prompt."""
        self.expect_console(PRESS_ANY_KEY)
        self.console_send(b"\r")
        self.expect_console(PROMPT)

    def wait_banner(self):
        """Waits for the firmware's start-up banner line on the console (bench view)."""
        self.expect_console(BANNER)
        self.expect_console(b"\n")


BANNER = b"Emberlyn"
# The main loop's wait after the program, and the REPL (which echoes what is typed and,
# until the REPL runs code, answers each line with NO_INTERPRETER).
PRESS_ANY_KEY = b"Press any key for the REPL, or Ctrl-D to run the program again.\r\n"
PROMPT = b">>> "
NO_INTERPRETER = b"The REPL does not run code yet."


def repl_line_reply(line):
    """What the REPL writes back for a typed line of printable bytes and its CR."""
    return line + b"\r\n" + (NO_INTERPRETER + b"\r\n" if line else b"") + PROMPT


def main():
    """unittest main for a board test script: `test_x.py --emberlyn PATH`."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--emberlyn", required=True)
    args, rest = parser.parse_known_args()
    BoardTest.emberlyn = os.path.abspath(args.emberlyn)
    unittest.main(argv=[sys.argv[0]] + rest)


class BoardTest(unittest.TestCase):
    """Base for board tests: self.start_board() gives a board that is stopped and
    checked for crash reports at the end of the test."""

    emberlyn = None

    def start_board(self, **kw):
        board = Board(self.emberlyn, **kw).start()
        self.addCleanup(self._finish, board)
        return board

    def _finish(self, board):
        board.stop()
        self.assertEqual(board.problems(), [], "the board reported problems")
