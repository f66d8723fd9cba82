"""The differential runner of tests/py, checked with fake interpreters (no board needed)."""

import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

from board import main

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "py", "_run.py")

# Stands in for the board: `fake --clock virtual --run FILE`, behaving as FAKE_MODE says.
FAKE_BOARD = textwrap.dedent("""\
    #!/usr/bin/python3
    import os, runpy, sys
    args = sys.argv[1:]
    flash = None
    if "--flash" in args:
        i = args.index("--flash")
        flash = args[i + 1]
        del args[i:i + 2]
    assert args[:3] == ["--clock", "virtual", "--run"], args
    mode = os.environ["FAKE_MODE"]
    if mode == "flash":
        # A fresh image in the run's own empty directory.
        print(flash is not None and os.path.dirname(flash) == os.getcwd()
              and not os.path.exists(flash) and os.listdir(".") == [])
    elif mode == "same":
        runpy.run_path(args[3], run_name="__main__")
    elif mode == "other":
        print("something else")
    elif mode == "status":
        runpy.run_path(args[3], run_name="__main__")
        sys.exit(3)
    elif mode == "exp":
        sys.stdout.write("board says\\nno newline")
    elif mode == "interrupt":
        print("before")
        sys.exit(130)
    elif mode == "hang":
        import time
        time.sleep(30)
    """)

# A reference that must not be run (the .exp cases).
NEVER = "#!/bin/sh\necho reference ran\nexit 7\n"


class RunnerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.fake = self.script("fake_board", FAKE_BOARD)
        self.never = self.script("never", NEVER)

    def script(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)
        return path

    def program(self, text, exp=None):
        path = os.path.join(self.tmp.name, "prog.py")
        with open(path, "w") as f:
            f.write(text)
        if exp is not None:
            with open(path + ".exp", "wb") as f:
                f.write(exp)
        return path

    def runner(self, mode, prog, reference=sys.executable, timeout=None):
        cmd = [sys.executable, RUNNER, "--emberlyn", self.fake, "--reference", reference]
        if timeout:
            cmd += ["--timeout", str(timeout)]
        env = dict(os.environ, FAKE_MODE=mode)
        p = subprocess.run(cmd + [prog], capture_output=True, env=env, timeout=120)
        return p.returncode, p.stdout.decode()

    def test_against_the_reference(self):
        prog = self.program("import sys\nprint('hi', 6 * 7)\nprint('to stderr', file=sys.stderr)\n")
        cases = [
            ("same", 0, None),
            ("other", 1, "stdout differs"),
            ("status", 1, "exit status 3, expected 0"),
        ]
        for mode, want_rc, want_text in cases:
            with self.subTest(mode=mode):
                rc, out = self.runner(mode, prog)
                self.assertEqual(rc, want_rc, out)
                if want_text:
                    self.assertIn(want_text, out)
                    self.assertIn("MISMATCH", out)
                else:
                    self.assertEqual(out, "")

    def test_mismatch_shows_a_diff(self):
        prog = self.program("print('hi')\n")
        rc, out = self.runner("other", prog)
        self.assertEqual(rc, 1)
        self.assertIn("-hi", out)
        self.assertIn("+something else", out)

    def test_failing_programs_compare_exit_status(self):
        prog = self.program("print('x')\nraise ValueError('boom')\n")
        rc, out = self.runner("same", prog)   # both end with status 1
        self.assertEqual(rc, 0, out)

    def test_keyboard_interrupt_counts_as_130(self):
        prog = self.program("print('before')\nraise KeyboardInterrupt\n")
        rc, out = self.runner("interrupt", prog)
        self.assertEqual(rc, 0, out)

    def test_expectation_file(self):
        cases = [
            (b"# single-precision floats\nboard says\nno newline", 0, ""),
            (b"# single-precision floats\n# exit: 0\nboard says\nno newline", 0, ""),
            (b"# single-precision floats\nboard says\nno newline\n", 1, "stdout differs"),
            (b"# exits differently\n# exit: 1\nboard says\nno newline", 1, "exit status 0, expected 1"),
            (b"board says\nno newline", 2, "first line"),
            (b"#\nboard says\nno newline", 2, "first line"),
        ]
        for exp, want_rc, want_text in cases:
            with self.subTest(exp=exp):
                prog = self.program("print('cpython would print this')\n", exp=exp)
                rc, out = self.runner("exp", prog, reference=self.never)
                self.assertEqual(rc, want_rc, out)
                self.assertNotIn("reference ran", out)
                if want_text:
                    self.assertIn(want_text, out)

    def test_timeout_is_a_failure(self):
        prog = self.program("print('x')\n")
        rc, out = self.runner("hang", prog, timeout=1)
        self.assertEqual(rc, 1)
        self.assertIn("timed out", out)

    def test_relative_paths_survive_the_change_of_directory(self):
        sub = os.path.join(self.tmp.name, "sub")
        os.mkdir(sub)
        prog = os.path.join(sub, "prog.py")
        with open(prog, "w") as f:
            f.write("print('relative')\n")
        p = subprocess.run([sys.executable, RUNNER, "--emberlyn", "./fake_board",
                            "--reference", sys.executable, "sub/prog.py"],
                           cwd=self.tmp.name, capture_output=True, timeout=120,
                           env=dict(os.environ, FAKE_MODE="same"))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def files_program(self, text):
        d = os.path.join(self.tmp.name, "files")
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "prog.py")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_files_programs_get_a_fresh_scratch_place(self):
        prog = self.files_program(textwrap.dedent("""\
            import os
            print(os.path.exists("made.txt"))
            with open("made.txt", "w") as f:
                f.write("x")
            print(sorted(os.listdir(".")) in (["made.txt"], ["made.txt", "prog.py"]))
            """))
        for attempt in range(2):  # a second run must not see the first one's file
            with self.subTest(attempt=attempt):
                rc, out = self.runner("same", prog)
                self.assertEqual(rc, 0, out)
        self.assertEqual(os.listdir(os.path.dirname(prog)), ["prog.py"])

    def test_files_programs_run_the_board_on_a_new_flash_image(self):
        prog = self.files_program("print(True)\n")
        rc, out = self.runner("flash", prog)
        self.assertEqual(rc, 0, out)
        # Elsewhere the board gets no image.
        rc, out = self.runner("flash", self.program("print(True)\n"))
        self.assertEqual(rc, 1, out)

    def test_missing_program(self):
        rc, out = self.runner("same", os.path.join(self.tmp.name, "nope.py"))
        self.assertEqual(rc, 2)


if __name__ == "__main__":
    main()
