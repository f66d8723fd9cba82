"""--compile FILE: the bytecode of every test program passes the independent checker;
syntax errors exit 1 with the error and its line."""

import glob
import os
import subprocess
import tempfile

from board import BoardTest, main

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS)
CHECKER = os.path.join(ROOT, "tools", "check_bytecode.py")
PYTHON = "/usr/bin/python3"


def corpus():
    files = sorted(glob.glob(os.path.join(TESTS, "py", "**", "*.py"), recursive=True))
    files = [f for f in files if not os.path.basename(f).startswith("_")]
    return files + sorted(glob.glob(os.path.join(TESTS, "compile", "*.py")))


class CompileTest(BoardTest):
    def compile(self, path):
        return subprocess.run([self.emberlyn, "--compile", path], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)

    def write(self, text):
        fd, path = tempfile.mkstemp(suffix=".py")
        with os.fdopen(fd, "w") as f:
            f.write(text)
        self.addCleanup(os.unlink, path)
        return path

    def test_help_lists_the_option(self):
        r = subprocess.run([self.emberlyn, "--help"], capture_output=True, timeout=60)
        self.assertIn(b"--compile FILE", r.stdout)

    def test_corpus_passes_the_checker(self):
        files = corpus()
        self.assertGreaterEqual(len(files), 2)
        for path in files:
            with self.subTest(path=os.path.relpath(path, ROOT)):
                r = self.compile(path)
                # Sources CPython rejects are not part of the corpus.
                subprocess.run([PYTHON, "-c", "import sys; compile(open(sys.argv[1]).read(), 'f', 'exec')",
                                path], check=True, capture_output=True)
                self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace")[-2000:])
                self.assertTrue(r.stderr.startswith(b"compile: "), r.stderr[-500:])
                c = subprocess.run([PYTHON, CHECKER, "-"], input=r.stdout, capture_output=True, timeout=120)
                self.assertEqual(c.returncode, 0, (c.stdout + c.stderr).decode(errors="replace")[-2000:])
                n_funs = r.stdout.count(b"\ncode ") + r.stdout.startswith(b"code ")
                self.assertIn(b"ok: %d functions" % n_funs, c.stdout)

    def test_stdlib_modules_pass_the_checker(self):
        # The installed CPython library is a large independent corpus: whatever of it
        # this compiler accepts must pass the checker, and nothing may crash it.
        libs = sorted(glob.glob("/usr/lib/python3.*/*.py"))
        if not libs:
            self.skipTest("no CPython library installed")
        compiled = 0
        for path in libs:
            with self.subTest(path=path):
                r = self.compile(path)
                self.assertIn(r.returncode, (0, 1), r.stderr[-500:])
                if r.returncode == 1:
                    self.assertIn(b"Error", r.stdout)
                    continue
                compiled += 1
                c = subprocess.run([PYTHON, CHECKER, "-"], input=r.stdout, capture_output=True, timeout=120)
                self.assertEqual(c.returncode, 0, (c.stdout + c.stderr).decode(errors="replace")[-2000:])
        self.assertGreater(compiled, len(libs) // 2)

    def test_syntax_errors_exit_1_with_the_line(self):
        cases = [
            ("x = 1\ny = (\n", "SyntaxError", None),
            ("def f(a, a):\n    pass\n", "SyntaxError", 1),
            ("x = 1\n\nwhile x:\n    pass\nbreak\n", "SyntaxError", 5),
            ("def f():\n    def g():\n        return 1\n    nonlocal q\n", "SyntaxError", 4),
            ("  x = 1\n", "IndentationError", 1),
        ]
        for src, kind, line in cases:
            with self.subTest(src=src):
                # CPython agrees these are errors
                p = subprocess.run([PYTHON, "-c", "import sys; compile(sys.stdin.read(), 'f', 'exec')"],
                                   input=src.encode(), capture_output=True)
                self.assertNotEqual(p.returncode, 0)
                r = self.compile(self.write(src))
                self.assertEqual(r.returncode, 1)
                out = r.stdout.decode()
                self.assertIn(kind + ":", out)
                self.assertNotIn("zvbc", out)
                if line is not None:
                    self.assertIn(", line %d" % line, out)

    def test_missing_file_exits_2(self):
        r = self.compile("/nonexistent/dir/x.py")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"can't open file", r.stderr)

    def test_the_checker_rejects_a_corrupted_dump(self):
        r = self.compile(os.path.join(TESTS, "compile", "all_statements.py"))
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.decode().split("\n")
        # Turn the module's final instruction (the last byte of its first hex block, a
        # one-byte RAISE_FROM there) into an unassigned opcode.
        end = next(i for i, ln in enumerate(lines) if ln.startswith("hex "))
        while end + 1 < len(lines) and lines[end + 1].startswith("hex "):
            end += 1
        self.assertTrue(lines[end].endswith("66"))
        lines[end] = lines[end][:-2] + "fe"
        c = subprocess.run([PYTHON, CHECKER, "-"], input="\n".join(lines).encode(), capture_output=True)
        self.assertNotEqual(c.returncode, 0)


if __name__ == "__main__":
    main()
