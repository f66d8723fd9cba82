"""os.getenv reads the settings.toml the host put on the drive, and
storage.erase_filesystem re-creates the drive (empty, labelled, default files) and
restarts the board. The image is checked with mtools and fsck.fat once the board has
stopped."""

import os
import subprocess
import tempfile

from board import BoardTest, main

DONE = b"\r\nProgram finished.\r\n"
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0")

SETTINGS = (
    b"# settings for the test\n"
    b"NUM = 42\n"
    b"HEX = 0x10000   # a comment\n"
    b'GREETING = "a\\tb\\u00e9"\n'
    b'QUOTES = "say \\"hi\\" \\\\"\n'
    b"WORDS = two words   \r\n"
    b'TRAILER = "x" y\n'
    b'HUGE = "\\U00110000"\n'
    b"A = 1\n"
    b"EMPTY =\n"
    b"[table]\n"
    b"AFTER = 1\n"
)

GETENV_PROGRAM = b"""import os
for k in ("NUM", "HEX", "GREETING", "QUOTES", "WORDS", "TRAILER", "HUGE", "A", "AB",
          "EMPTY", "AFTER", "MISSING"):
    print("env", k, repr(os.getenv(k, 5)))
"""


def run(*cmd, check=True):
    p = subprocess.run(cmd, capture_output=True, env=ENV)
    if check and p.returncode != 0:
        raise AssertionError(f"{cmd} exited {p.returncode}: {p.stdout!r} {p.stderr!r}")
    return p


class OsStorageTest(BoardTest):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="emberlyn-os-")
        self.image = os.path.join(self.dir, "flash.img")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.dir]))
        # The first boot formats the drive; then the host can put files on it.
        b = self.start_board(flash=self.image)
        b.expect_console(DONE)
        b.stop()

    def put(self, path, data):
        src = os.path.join(self.dir, "upload")
        with open(src, "wb") as f:
            f.write(data)
        run("mcopy", "-o", "-i", self.image, src, "::" + path)

    def names(self):
        out = run("mdir", "-i", self.image, "-/", "-b", "-a", "::").stdout.decode()
        return {line.strip()[3:] for line in out.splitlines() if line.strip().startswith("::/")}

    def test_getenv_reads_the_settings_the_host_wrote(self):
        self.put("settings.toml", SETTINGS)
        self.put("code.py", GETENV_PROGRAM)
        b = self.start_board(flash=self.image)
        out = b.expect_console(DONE).decode("utf-8")
        b.stop()
        got = {}
        for line in out.splitlines():
            if line.startswith("env "):
                _, key, value = line.split(" ", 2)
                got[key] = value
        want = {
            "NUM": "'42'",                # raw text, whatever the kind
            "HEX": "'0x10000'",
            "GREETING": "'a\\tb\u00e9'",  # escapes applied, UTF-8 from \\u
            "QUOTES": "'say \"hi\" \\\\'",
            "WORDS": "'two words'",       # trailing spaces and CR dropped
            "TRAILER": "5",               # a word after the closing quote
            "HUGE": "5",                  # beyond the last code point
            "A": "'1'",
            "AB": "5",                    # a longer name is not a match
            "EMPTY": "5",
            "AFTER": "5",                 # after a table header
            "MISSING": "5",
        }
        self.assertEqual(got, want, out)

    def test_erase_filesystem_recreates_the_drive_and_restarts(self):
        self.put("mine.txt", b"the user's file\n")
        run("mmd", "-i", self.image, "::keep")
        # Python may write the drive only once boot.py took it from the host.
        self.put("boot.py", b'import storage\nstorage.remount("/", readonly=False)\n')
        self.put("code.py", b"""import os, storage
print("files", sorted(os.listdir("/")))
with open("/written.txt", "w") as f:
    f.write("by python")
print("erasing")
storage.erase_filesystem()
print("not reached")
""")
        b = self.start_board(flash=self.image)
        first = b.expect_console(b"erasing\r\n")
        self.assertIn(b"'mine.txt'", first)
        # The restart: the banner again, then the default program of the new drive.
        b.wait_banner()
        after = b.expect_console(DONE)
        self.assertNotIn(b"not reached", after)
        self.assertIn(b"Hello World!", after)
        self.assertEqual(b.bench("state")["boots"], 2)
        b.stop()

        names = self.names()
        for gone in ("mine.txt", "keep/", "written.txt", "boot.py"):
            self.assertNotIn(gone, names)
        for kept in ("code.py", "settings.toml", "lib/", "sd/", "sd/placeholder.txt"):
            self.assertIn(kept, names)
        self.assertEqual(run("mtype", "-i", self.image, "::code.py").stdout, b'print("Hello World!")\n')
        self.assertIn("TAVRIN", run("mlabel", "-i", self.image, "-s", "::").stdout.decode())
        p = run("fsck.fat", "-n", self.image, check=False)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())

    def heap_total(self, settings):
        self.put("settings.toml", settings)
        self.put("code.py", b"import gc\nprint('heap', gc.mem_free() + gc.mem_alloc())\n")
        b = self.start_board(flash=self.image)
        out = b.expect_console(DONE).decode()
        b.stop()
        line = [l for l in out.splitlines() if l.startswith("heap ")]
        self.assertEqual(len(line), 1, out)
        return int(line[0].split()[1]), out

    def test_a_malformed_heap_setting_is_reported_and_the_default_used(self):
        default, _ = self.heap_total(b"")
        got, out = self.heap_total(b'TAVRIN_HEAP_START_SIZE = "65536"\n')
        self.assertEqual(got, default)
        self.assertIn("Error in settings.toml for TAVRIN_HEAP_START_SIZE: invalid value\r\n", out)
        _, out = self.heap_total(b"TAVRIN_PYSTACK_SIZE = 123456789012345678\n")
        self.assertIn("Error in settings.toml for TAVRIN_PYSTACK_SIZE: value too long\r\n", out)
        _, out = self.heap_total(b"TAVRIN_HEAP_START_SIZE = 65536\nOTHER = \"bad\" x\n")
        self.assertNotIn("Error in settings.toml", out)   # only the wanted key is checked


if __name__ == "__main__":
    main()
