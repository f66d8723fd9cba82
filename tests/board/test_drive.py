"""The board's drive: a fresh flash image is formatted and populated, a program put on
the image by the host runs on the next boot, boot.py's output is kept in
/boot_out.txt, and a drive that exists is never formatted again. The image is checked
with fsck.fat and mtools after the board has stopped."""

import os
import subprocess
import tempfile

from board import BoardTest, main

DONE = b"\r\nProgram finished.\r\n"
DRIVE_BYTES = 8 * 1024 * 1024 - 7 * 4096   # the flash less the log and journal pages
DEFAULT_FILES = {
    "code.py": b'print("Hello World!")\n',
    "settings.toml": b"",
    "sd/placeholder.txt": b"SD cards mounted at /sd will hide this file from Python.\n",
    ".fseventsd/no_log": b"",
    ".metadata_never_index": b"",
    ".Trashes": b"",
    ".Trash-1000": b"",
}
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0")


def run(*cmd, check=True):
    p = subprocess.run(cmd, capture_output=True, env=ENV)
    if check and p.returncode != 0:
        raise AssertionError(f"{cmd} exited {p.returncode}: {p.stdout!r} {p.stderr!r}")
    return p


class DriveTest(BoardTest):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="emberlyn-drive-")
        self.image = os.path.join(self.dir, "flash.img")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.dir]))

    def boot(self, expect=DONE):
        """One boot up to the end of the program pass; the console output up to there."""
        b = self.start_board(flash=self.image)
        out = b.expect_console(expect)
        b.stop()
        return out

    def mtype(self, path):
        return run("mtype", "-i", self.image, "::" + path).stdout

    def put(self, path, data):
        src = os.path.join(self.dir, "upload")
        with open(src, "wb") as f:
            f.write(data)
        run("mcopy", "-o", "-i", self.image, src, "::" + path)

    def listing(self):
        """Every path on the volume (directories end in /), from mtools."""
        out = run("mdir", "-i", self.image, "-/", "-b", "-a", "::").stdout.decode()
        names = set()
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("::/"):
                names.add(line[3:])
        return names

    def fsck(self):
        p = run("fsck.fat", "-n", "-v", self.image, check=False)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())
        return p.stdout.decode()

    def test_a_fresh_image_is_formatted_labelled_and_populated(self):
        out = self.boot()
        self.assertIn(b"Hello World!", out)       # the default code.py ran
        self.assertEqual(os.path.getsize(self.image), 8 * 1024 * 1024)
        self.fsck()
        label = run("mlabel", "-i", self.image, "-s", "::").stdout.decode()
        self.assertIn("TAVRIN", label)
        for path, content in DEFAULT_FILES.items():
            self.assertEqual(self.mtype(path), content, path)
        names = self.listing()
        for d in ("lib/", "sd/", ".fseventsd/"):
            self.assertIn(d, names)
        expected = set(DEFAULT_FILES) | {"lib/", "sd/", ".fseventsd/", "boot_out.txt"}
        self.assertEqual(names, expected)
        # The volume fills partition 1 of the drive (behind the one-sector boot record).
        with open(self.image, "rb") as f:
            boot = f.read(512)
        self.assertEqual(boot[510:512], b"\x55\xaa")
        total = int.from_bytes(boot[19:21], "little") or int.from_bytes(boot[32:36], "little")
        hidden = int.from_bytes(boot[28:32], "little")
        self.assertEqual(hidden, 1)
        self.assertLessEqual(total, DRIVE_BYTES // 512)
        self.assertGreater(total, DRIVE_BYTES // 512 * 99 // 100)

    def test_a_program_written_by_the_host_runs_on_the_next_boot(self):
        self.boot()
        self.put("code.py", b"x = 6 * 7\nprint('answer', x)\n")
        out = self.boot()
        self.assertIn(b"code.py output:\r\n", out)
        self.assertIn(b"answer 42\r\n", out)  # the console sends LF as CR LF
        self.assertNotIn(b"Hello World!", out)
        self.fsck()

    def test_an_uncaught_exception_prints_its_traceback_with_file_and_line(self):
        self.boot()
        self.put("code.py", b"print('before')\n\ndef f():\n    return 1 // 0\nf()\n")
        out = self.boot()
        self.assertIn(b"before", out)
        self.assertIn(b"Traceback (most recent call last):", out)
        self.assertIn(b'File "code.py", line 5', out)
        self.assertIn(b'File "code.py", line 4, in f', out)
        self.assertIn(b"ZeroDivisionError", out)

    def test_ctrl_c_on_the_console_stops_a_running_program(self):
        self.boot()
        self.put("code.py", b"print('looping')\nn = 0\nwhile True:\n    n += 1\n")
        b = self.start_board(flash=self.image)
        b.expect_console(b"looping")
        b.console_send(b"\x03")
        out = b.expect_console(DONE)
        b.stop()
        self.assertIn(b"KeyboardInterrupt", out)
        self.assertRegex(out, rb'File "code.py", line [34], in <module>')  # inside the loop

    def test_names_are_tried_in_order_code_txt_before_code_py(self):
        self.boot()
        self.put("code.txt", b"print('from code.txt')\n")
        out = self.boot()
        self.assertIn(b"code.txt output:", out)
        self.assertIn(b"from code.txt", out)
        self.assertNotIn(b"Hello World!", out)

    def test_boot_py_output_lands_in_boot_out_txt_and_is_not_rewritten_when_unchanged(self):
        self.boot()
        self.put("boot.py", b"print('booting', 6 * 7)\n")
        self.boot()
        text = self.mtype("boot_out.txt")
        self.assertTrue(text.startswith(b"Pelloran Emberlyn 10.3.0-alpha.2 on 2026-05-15; "
                                        b"nRF5340 DK with nrf5340\nBoard ID:nordic_nrf5340dk\n"), text)
        self.assertIn(b"boot.py output:", text)
        self.assertIn(b"booting 42", text)
        self.assertLessEqual(len(text), 512)
        # Same output on the next boot: the file keeps its bytes and its date stamp.
        stamp = run("mdir", "-i", self.image, "::boot_out.txt").stdout
        self.boot()
        self.assertEqual(self.mtype("boot_out.txt"), text)
        self.assertEqual(run("mdir", "-i", self.image, "::boot_out.txt").stdout, stamp)
        # A file that differs (one byte more) is rewritten.
        self.put("boot_out.txt", text + b"!")
        self.boot()
        self.assertEqual(self.mtype("boot_out.txt"), text)
        self.fsck()

    def test_the_host_owns_the_drive_so_only_boot_py_may_write_it(self):
        self.boot()
        self.put("boot.py", b"with open('/from_boot.txt', 'w') as f:\n    f.write('boot wrote this')\n")
        self.put("code.py", b"try:\n    open('/from_code.txt', 'w')\n    print('code wrote')\n"
                            b"except OSError as e:\n    print('refused', e.args[0])\n")
        out = self.boot()
        self.assertIn(b"refused 30", out)          # EROFS
        self.assertNotIn(b"code wrote", out)
        self.assertEqual(self.mtype("from_boot.txt"), b"boot wrote this")
        self.assertNotIn("from_code.txt", self.listing())
        self.fsck()

    def test_an_existing_drive_is_never_formatted_again(self):
        self.boot()
        serial = run("mlabel", "-i", self.image, "-s", "::").stdout
        self.put("keep.txt", b"user data\n")
        run("mdel", "-i", self.image, "::settings.toml")
        self.boot()
        self.boot()
        self.assertEqual(self.mtype("keep.txt"), b"user data\n")
        self.assertNotIn("settings.toml", self.listing())
        self.assertEqual(run("mlabel", "-i", self.image, "-s", "::").stdout, serial)
        self.fsck()

    def test_an_image_with_unknown_content_is_not_formatted(self):
        # Not blank, not ours: the board keeps its hands off and runs no program.
        with open(self.image, "wb") as f:
            f.write(b"\x12\x34" * (4 * 1024 * 1024))
        b = self.start_board(flash=self.image)
        b.expect_console(b"\n")
        b.stop()
        with open(self.image, "rb") as f:
            drive = f.read(DRIVE_BYTES)
        self.assertEqual(drive, b"\x12\x34" * (DRIVE_BYTES // 2))

    def test_direct_runs_mount_the_drive_from_the_flash_image(self):
        prog = os.path.join(self.dir, "prog.py")
        with open(prog, "w") as f:
            f.write("print('direct')\n")
        p = subprocess.run([self.emberlyn, "--flash", self.image, "--run", prog], capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"direct\n")
        self.fsck()
        self.assertEqual(self.mtype("code.py"), DEFAULT_FILES["code.py"])
        self.put("keep.txt", b"k")
        p = subprocess.run([self.emberlyn, "--flash", self.image, "--run", prog], capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.mtype("keep.txt"), b"k")


if __name__ == "__main__":
    main()
