"""Compiled-module files: `--compile FILE -o OUT.zvb` writes the format a reader written
here from the format's description takes apart (and its function data equals the
disassembler's dump); every test program imported from its .zvb behaves exactly as
imported from its .py; hostile .zvb files end in ValueError at the import."""

import concurrent.futures
import glob
import os
import re
import subprocess
import tempfile

from board import BoardTest, main

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS)
PYTHON = "/usr/bin/python3"
MODULE = "rt_mod"  # one name for every program: no clash with built-in modules
# Programs whose output depends on the module file's size: only the exit status is compared.
SIZE_DEPENDENT = {"tests/py/files/os_board.py": "prints the drive's free blocks, which the file sizes change"}


def corpus():
    files = sorted(glob.glob(os.path.join(TESTS, "py", "**", "*.py"), recursive=True))
    files = [f for f in files if not os.path.basename(f).startswith("_")]
    return files + sorted(glob.glob(os.path.join(TESTS, "compile", "*.py")))


# ---- an independent reader of the format -------------------------------------------

class Malformed(Exception):
    pass


class ZvbReader:
    def __init__(self, data):
        self.b = data
        self.i = 0

    def byte(self):
        if self.i >= len(self.b):
            raise Malformed("truncated at %d" % self.i)
        self.i += 1
        return self.b[self.i - 1]

    def take(self, n):
        if self.i + n > len(self.b):
            raise Malformed("truncated at %d" % self.i)
        self.i += n
        return self.b[self.i - n:self.i]

    def uint(self):
        v = 0
        while True:
            c = self.byte()
            v = (v << 7) | (c & 0x7F)
            if not c & 0x80:
                return v

    def text(self):
        n = self.uint()
        t = self.take(n)
        if self.byte() != 0:
            raise Malformed("text not zero-terminated")
        return t

    def obj(self):
        t = self.byte()
        simple = {1: None, 2: False, 3: True, 4: Ellipsis}
        if t in simple:
            return simple[t]
        if t == 10:
            return tuple(self.obj() for _ in range(self.uint()))
        data = self.text()
        if t == 5:
            return data.decode("utf-8")
        if t == 6:
            return bytes(data)
        if t == 7:
            return int(data.decode("ascii"), 10)
        if t == 8:
            return float(data.decode("ascii"))
        if t == 9:
            return complex(data.decode("ascii"))
        raise Malformed("constant type %d" % t)

    def raw_code(self, path, out):
        kind_len = self.uint()
        if kind_len & 3:
            raise Malformed("not bytecode")
        data = self.take(kind_len >> 3)
        n_children = self.uint() if kind_len & 4 else 0
        out.append((path, n_children, bytes(data)))
        for k in range(n_children):
            self.raw_code("%s.%d" % (path, k), out)

    def parse(self):
        header = self.take(4)
        if header != b"E\x06\x00\x1f":
            raise Malformed("header %r" % header)
        n_qstr = self.uint()
        n_obj = self.uint()
        qstrs = []
        for _ in range(n_qstr):
            v = self.uint()
            if v & 1:
                qstrs.append(v >> 1)
            else:
                t = self.take(v >> 1)
                if self.byte() != 0:
                    raise Malformed("qstr not zero-terminated")
                qstrs.append(t.decode("utf-8"))
        objs = [self.obj() for _ in range(n_obj)]
        codes = []
        self.raw_code("0", codes)
        if self.i != len(self.b):
            raise Malformed("%d trailing bytes" % (len(self.b) - self.i))
        return qstrs, objs, codes


def dump_codes(text):
    """(qstrs, consts, [(path, children, data)]) from the --compile dump."""
    head = re.search(r"^zvbc qstrs=(\d+) consts=(\d+)$", text, re.M)
    codes = []
    for line in text.splitlines():
        m = re.fullmatch(r"code (\S+) children=(\d+) bytes=(\d+)", line)
        if m:
            codes.append([m.group(1), int(m.group(2)), b""])
        elif line.startswith("hex ") and codes:
            codes[-1][2] += bytes.fromhex(line[4:])
    return int(head.group(1)), int(head.group(2)), [tuple(c) for c in codes]


class ZvbTest(BoardTest):
    def compile_to(self, src_path, out_path, cwd=None):
        return subprocess.run([self.emberlyn, "--compile", src_path, "-o", out_path], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, cwd=cwd)

    def tmpdir(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        return d.name

    def board_run(self, image, code, timeout=120):
        p = subprocess.run([self.emberlyn, "--clock", "virtual", "--flash", image, "-c", code],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return p.returncode, p.stdout

    def put_file(self, image, name, data):
        # Written by the board itself, in pieces small enough for any literal.
        h = data.hex()
        lines = ["f = open(%r, 'wb')" % name]
        lines += ["f.write(bytes.fromhex(%r))" % h[i:i + 200] for i in range(0, len(h), 200)]
        lines.append("f.close()")
        rc, out = self.board_run(image, "\n".join(lines))
        if rc != 0:
            raise AssertionError("writing %s failed: %r" % (name, out[-500:]))

    def import_from(self, directory, tag, name, data):
        image = os.path.join(directory, tag + ".img")
        self.put_file(image, "/" + name, data)
        return self.board_run(image, "import " + MODULE)

    # -- the writer --------------------------------------------------------------------

    def test_help_lists_the_option(self):
        r = subprocess.run([self.emberlyn, "--help"], capture_output=True, timeout=60)
        self.assertIn(b"-o OUT.zvb", r.stdout)

    def test_files_match_the_disassembly(self):
        d = self.tmpdir()
        for path in corpus():
            with self.subTest(path=os.path.relpath(path, ROOT)):
                out = os.path.join(d, "m.zvb")
                r = self.compile_to(path, out)
                self.assertEqual(r.returncode, 0, r.stdout[-1000:])
                self.assertEqual(r.stdout, b"")  # nothing on the console with -o
                with open(out, "rb") as f:
                    qstrs, objs, codes = ZvbReader(f.read()).parse()
                dump = subprocess.run([self.emberlyn, "--compile", path], stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=120).stdout.decode(errors="replace")
                n_q, n_o, dcodes = dump_codes(dump)
                self.assertEqual((len(qstrs), len(objs)), (n_q, n_o))
                self.assertEqual(codes, dcodes)
                self.assertEqual(qstrs[0], path)  # entry 0: the source file name

    def test_constants_keep_their_values(self):
        d = self.tmpdir()
        src = os.path.join(d, "consts.py")
        values = ("(1, (2.5, None, ...), b'', b'a\\x00b', 'h\\u00e9llo\\U0001f600', 12345678901234567890, "
                  "-98765432109876543210, 2j, 1e39, 0.1, 1.5e-40, ('n', (('e',),)))")
        with open(src, "w") as f:
            f.write("x = %s\nprint(repr(x))\n" % values)
        out = os.path.join(d, "consts.zvb")
        self.assertEqual(self.compile_to(src, out).returncode, 0)
        with open(out, "rb") as f:
            _, objs, _ = ZvbReader(f.read()).parse()
        want = eval(values)
        # The board's floats are single precision: compare floats at that precision.
        flat = []

        def walk(v):
            if isinstance(v, tuple):
                for e in v:
                    walk(e)
            else:
                flat.append(v)
        for o in objs:
            walk(o)
        for v in (12345678901234567890, -98765432109876543210, b"", b"a\x00b", "h\u00e9llo\U0001f600", 2j):
            self.assertIn(v, flat)
        self.assertTrue(any(isinstance(v, float) and abs(v - 1.5e-40) < 1e-44 for v in flat), flat)
        self.assertTrue(any(v == float("inf") for v in flat), flat)  # 1e39 is past single precision
        self.assertIsInstance(want, tuple)

    def test_errors_write_no_file(self):
        d = self.tmpdir()
        src = os.path.join(d, "bad.py")
        with open(src, "w") as f:
            f.write("x = (\n")
        out = os.path.join(d, "bad.zvb")
        r = self.compile_to(src, out)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"SyntaxError", r.stdout)
        self.assertFalse(os.path.exists(out))
        r = subprocess.run([self.emberlyn, "--run", src, "-o", out], capture_output=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"-o is only for --compile", r.stdout + r.stderr)

    # -- the loader, through import ----------------------------------------------------

    def test_every_program_runs_the_same_from_its_zvb(self):
        d = self.tmpdir()
        files = corpus()
        self.assertGreater(len(files), 10)

        def one(k, path):
            # Compiled under the name the .py is imported by, so tracebacks agree.
            work = os.path.join(d, str(k))
            os.mkdir(work)
            with open(path, "rb") as f, open(os.path.join(work, MODULE + ".py"), "wb") as g:
                g.write(f.read())
            out = os.path.join(work, MODULE + ".zvb")
            r = self.compile_to(MODULE + ".py", out, cwd=work)
            if r.returncode != 0:
                return path, ("compile failed", r.stdout[-500:]), None
            with open(path, "rb") as f:
                src = f.read()
            with open(out, "rb") as f:
                zvb = f.read()
            from_py = self.import_from(d, "%d-py" % k, MODULE + ".py", src)
            from_zvb = self.import_from(d, "%d-zvb" % k, MODULE + ".zvb", zvb)
            return path, from_py, from_zvb

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda a: one(*a), enumerate(files)))
        # Most programs end normally: the comparison is not between two failed imports.
        clean = [r for r in results if r[2] is not None and r[1][0] == 0 and r[1][1]]
        self.assertGreater(len(clean), len(files) * 3 // 4)
        for path, from_py, from_zvb in results:
            with self.subTest(path=os.path.relpath(path, ROOT)):
                self.assertIsNotNone(from_zvb, from_py)
                if os.path.relpath(path, ROOT) in SIZE_DEPENDENT:
                    self.assertEqual(from_zvb[0], from_py[0])
                else:
                    self.assertEqual(from_zvb, from_py)

    def test_hostile_files_raise_at_import(self):
        d = self.tmpdir()
        src = os.path.join(d, "m.py")
        with open(src, "w") as f:
            f.write("def f(a):\n    return a * 2\nprint(f(21))\n")
        out = os.path.join(d, "m.zvb")
        self.assertEqual(self.compile_to(src, out).returncode, 0)
        with open(out, "rb") as f:
            good = f.read()
        probe = ("try:\n    import %s\nexcept Exception as e:\n    print(type(e).__name__, e)\n"
                 "import sys\nprint('%s' in sys.modules)\n") % (MODULE, MODULE)
        cases = [
            (good, b"42\nTrue\n"),
            (b"Z" + good[1:], b"ValueError compiled file from another system; compile the source for this one\n"
                              b"False\n"),
            (good[:1] + b"\x05" + good[2:], b"ValueError incompatible .zvb file\nFalse\n"),
            (good[:2] + b"\x07" + good[3:], b"ValueError native code in .zvb file not supported\nFalse\n"),
            (good[:len(good) // 2], b"ValueError incompatible .zvb file\nFalse\n"),
            (b"", b"ValueError incompatible .zvb file\nFalse\n"),
        ]
        for k, (data, want) in enumerate(cases):
            with self.subTest(case=k):
                image = os.path.join(d, "h%d.img" % k)
                self.put_file(image, "/%s.zvb" % MODULE, data)
                rc, stdout = self.board_run(image, probe)
                self.assertEqual((rc, stdout), (0, want))


if __name__ == "__main__":
    main()
