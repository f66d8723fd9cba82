"""Direct-run mode: -c and --run give the program's output and exit status; --heap and
--pystack set the start sizes of the Python heap and stack as the settings would."""

import os
import subprocess
import tempfile

from board import BoardTest, main

# About 400 KB of live list storage: more than the default heap, less than 4 MiB.
BIG_LIST = "l = []\nfor i in range(100000):\n    l.append(i)\nprint(len(l), l[99999])\n"
# Deep Python recursion: the frames live on the Python stack.
DEEP = ("def r(n):\n    return 0 if n == 0 else 1 + r(n - 1)\n"
        "try:\n    print(r(40))\nexcept RuntimeError as e:\n    print('stopped', e.args)\n")


class DirectRunTest(BoardTest):
    def run_board(self, *args):
        return subprocess.run([self.emberlyn, "--clock", "virtual", *args], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)

    def test_code_output_and_status(self):
        cases = [
            ("print(6 * 7)", 0, b"42\n"),
            ("print('a', end='');raise SystemExit(4)", 4, b"a"),
            ("raise SystemExit", 0, b""),
            ("raise SystemExit('why')", 1, b""),
            ("print('x'); 1 / 0", 1, b"x\n"),
            ("raise KeyboardInterrupt", 130, b""),
        ]
        for code, status, out in cases:
            with self.subTest(code=code):
                r = self.run_board("-c", code)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, out)

    def test_uncaught_exception_traceback_on_stderr(self):
        fd, path = tempfile.mkstemp(suffix=".py")
        with os.fdopen(fd, "w") as f:
            f.write("def inner():\n    raise ValueError('bad value')\n\ndef outer():\n    inner()\n\nouter()\n")
        self.addCleanup(os.unlink, path)
        r = self.run_board("--run", path)
        self.assertEqual(r.returncode, 1)
        err = r.stderr.decode()
        self.assertIn("Traceback (most recent call last):\n", err)
        lines = [l for l in err.splitlines() if l.startswith("  File ")]
        # outermost first, as CPython lists them
        self.assertEqual(lines, [
            f'  File "{path}", line 7, in <module>',
            f'  File "{path}", line 5, in outer',
            f'  File "{path}", line 2, in inner',
        ])
        self.assertTrue(err.rstrip().endswith("ValueError: bad value"), err)

    def test_heap_option_sets_the_start_size(self):
        small = self.run_board("-c", BIG_LIST)
        self.assertEqual(small.returncode, 1)
        self.assertIn(b"MemoryError", small.stderr)
        for size in ("4M", "4194304", "0x400000", "4096K"):
            with self.subTest(size=size):
                r = self.run_board("--heap", size, "-c", BIG_LIST)
                self.assertEqual((r.returncode, r.stdout), (0, b"100000 99999\n"), r.stderr)

    def test_pystack_option_sets_the_size(self):
        small = self.run_board("--pystack", "1024", "-c", DEEP)
        self.assertEqual(small.returncode, 0, small.stderr)
        self.assertTrue(small.stdout.startswith(b"stopped"), small.stdout)
        big = self.run_board("--pystack", "256K", "-c", DEEP)
        self.assertEqual((big.returncode, big.stdout), (0, b"40\n"), big.stderr)

    def test_size_below_the_minimum_keeps_the_default(self):
        # as a too-small setting would: the run still starts
        r = self.run_board("--heap", "16", "-c", "print('ran')")
        self.assertEqual((r.returncode, r.stdout), (0, b"ran\n"), r.stderr)

    def test_bad_sizes_are_refused(self):
        for value in ("0", "-5", "abc", "12Q", "2G"):
            with self.subTest(value=value):
                r = self.run_board("--heap", value, "-c", "print(1)")
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"--heap", r.stderr)
                r = self.run_board("--pystack", value, "-c", "print(1)")
                self.assertEqual(r.returncode, 2)

    def test_help_lists_the_options(self):
        r = subprocess.run([self.emberlyn, "--help"], capture_output=True, timeout=60)
        self.assertIn(b"--heap BYTES", r.stdout)
        self.assertIn(b"--pystack BYTES", r.stdout)


if __name__ == "__main__":
    main()
