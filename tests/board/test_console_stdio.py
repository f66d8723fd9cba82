"""The console on the board program's own terminal: raw while it runs, Ctrl-] quits,
the terminal is restored afterwards."""

import os
import select
import subprocess
import tempfile
import termios
import time

from board import BANNER, PRESS_ANY_KEY, PROMPT, BoardTest, main


class StdioConsoleTest(BoardTest):
    def setUp(self):
        self.master, self.slave = os.openpty()
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, self.slave)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.before = termios.tcgetattr(self.slave)
        self.proc = subprocess.Popen(
            [self.emberlyn, "--flash", os.path.join(self.tmp.name, "flash.img"), "--clock", "virtual",
             "--log", os.path.join(self.tmp.name, "board.log")],
            stdin=self.slave, stdout=self.slave, stderr=self.slave, start_new_session=True)
        self.addCleanup(self._kill)
        self.seen = b""

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def read_until(self, expected, timeout=60):
        deadline = time.monotonic() + timeout
        while expected not in self.seen:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"never saw {expected!r}; got {self.seen!r}")
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                self.seen += os.read(self.master, 65536)
        before, _, self.seen = self.seen.partition(expected)
        return before

    def test_raw_terminal_and_escape(self):
        self.read_until(b"Ctrl-] quits")
        self.read_until(BANNER)
        self.read_until(b"\n")
        raw = termios.tcgetattr(self.slave)
        self.assertEqual(raw[3] & (termios.ICANON | termios.ECHO | termios.ISIG), 0)
        # 0x03 is a byte for the firmware, not a signal for the board program.
        self.read_until(PRESS_ANY_KEY.rstrip())  # the terminal's own CR LF handling aside
        os.write(self.master, b"\x03")     # the key that opens the REPL
        self.read_until(PROMPT)
        os.write(self.master, b"abc\r")
        self.read_until(b"abc\r")
        self.assertIsNone(self.proc.poll())
        os.write(self.master, b"\x1d")
        self.assertEqual(self.proc.wait(60), 0)
        self.assertEqual(termios.tcgetattr(self.slave), self.before)

    def test_sigterm_restores_the_terminal(self):
        self.read_until(BANNER)
        self.proc.terminate()
        self.assertEqual(self.proc.wait(60), 0)
        self.assertEqual(termios.tcgetattr(self.slave), self.before)



class PipedStdinTest(BoardTest):
    def test_input_written_before_the_board_is_up_reaches_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc = subprocess.Popen(
                [self.emberlyn, "--flash", os.path.join(tmp, "flash.img"), "--clock", "virtual",
                 "--log", os.path.join(tmp, "board.log")],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                # The first byte is the key that opens the REPL; the rest is echoed.
                proc.stdin.write(b"xtyped early\r")
                proc.stdin.flush()
                seen = b""
                deadline = time.monotonic() + 60
                while b"typed early\r\n" not in seen:
                    self.assertGreater(deadline - time.monotonic(), 0, f"got {seen!r}")
                    r, _, _ = select.select([proc.stdout], [], [], 1)
                    if r:
                        chunk = os.read(proc.stdout.fileno(), 65536)
                        self.assertTrue(chunk, f"the board ended; got {seen!r}")
                        seen += chunk
                self.assertIn(BANNER, seen)
            finally:
                proc.kill()
                proc.wait()

if __name__ == "__main__":
    main()
