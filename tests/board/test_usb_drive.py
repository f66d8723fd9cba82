"""The USB drive as a host computer sees it over NBD (--drive PATH): its size and boot
record through libnbd's own tools, files copied both ways with tools/drive (mtools),
auto-reload after the host's write burst and 750 ms of quiet on the board's virtual
clock, the write protection while Python owns the drive, fsck.fat on what the host
reads, and a sync that reaches the flash before a power cut."""

import importlib.machinery
import importlib.util
import json
import os
import struct
import subprocess
import tempfile

from board import BoardTest, main

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVE_TOOL = os.path.join(HERE, "..", "..", "tools", "drive")
DONE = b"\r\nProgram finished.\r\n"
DRIVE_BYTES = 8 * 1024 * 1024 - 7 * 4096   # the flash less the log and journal pages
EXPORT_BYTES = DRIVE_BYTES + 512            # with the synthesised boot record


def load_drive_tool():
    loader = importlib.machinery.SourceFileLoader("drive_tool", DRIVE_TOOL)
    spec = importlib.util.spec_from_loader("drive_tool", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


drive_tool = load_drive_tool()


def run(*cmd, check=True):
    p = subprocess.run(cmd, capture_output=True, timeout=120)
    if check and p.returncode != 0:
        raise AssertionError(f"{cmd} exited {p.returncode}: {p.stdout!r} {p.stderr!r}")
    return p


class UsbDriveTest(BoardTest):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="emberlyn-usb-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.dir]))
        self.flash = os.path.join(self.dir, "flash.img")
        self.sock = os.path.join(self.dir, "drive.sock")

    def boot(self, flash=None):
        b = self.start_board(flash=flash or self.flash, args=["--drive", self.sock])
        b.expect_console(DONE)
        return b

    def uri(self):
        return "nbd+unix:///?socket=" + self.sock

    def tool(self, *args, check=True):
        return run(DRIVE_TOOL, self.sock, *args, check=check)

    def put(self, path, data):
        src = os.path.join(self.dir, "upload")
        with open(src, "wb") as f:
            f.write(data)
        self.tool("put", src, path)

    def fetch_image(self):
        """The whole drive through nbdcopy (libnbd), boot record included."""
        image = os.path.join(self.dir, "fetched.img")
        run("nbdcopy", self.uri(), image)
        with open(image, "rb") as f:
            return f.read()

    def fsck(self):
        volume = os.path.join(self.dir, "volume.img")
        with open(volume, "wb") as f:
            f.write(self.fetch_image()[512:])
        p = run("fsck.fat", "-n", volume, check=False)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())

    def nbdinfo(self):
        return json.loads(run("nbdinfo", "--json", self.uri()).stdout)

    def hold_clock(self, b):
        """Stops the virtual clock where it is; time moves only by advance()."""
        return b.bench("advance", ms=0)["ms"]

    # --- tests -------------------------------------------------------------------------

    def test_nbdinfo_reports_the_drive_and_the_boot_record_names_the_volume(self):
        self.boot()
        info = self.nbdinfo()
        export = info["exports"][0]
        self.assertEqual(export["export-size"], EXPORT_BYTES)
        self.assertFalse(export["is_read_only"])
        self.assertTrue(export["can_flush"])
        self.assertEqual(run("nbdinfo", "--size", self.uri()).stdout.strip(), str(EXPORT_BYTES).encode())
        image = self.fetch_image()
        self.assertEqual(len(image), EXPORT_BYTES)
        entry = image[0x1BE:0x1CE]
        self.assertEqual(entry[4], 0x06)
        self.assertEqual(struct.unpack("<II", entry[8:16]), (1, DRIVE_BYTES // 512))
        self.assertEqual(image[510:512], b"\x55\xaa")
        listing = self.tool("ls").stdout.decode()
        self.assertIn("TAVRIN", listing)
        self.assertEqual(self.tool("get", "code.py").stdout, b'print("Hello World!")\n')

    def test_code_py_written_by_the_host_runs_after_750_ms_of_quiet(self):
        b = self.boot()
        b.console_read()
        t0 = self.hold_clock(b)
        self.put("code.py", b'print("written by the host")\n')
        # The host's sync started the quiet time; nothing runs before it is over.
        b.bench("advance", ms=700)
        self.assertNotIn(b"written by the host", b.seen + b.console_read())
        t1 = b.bench("advance", ms=100)["ms"]
        self.assertGreaterEqual(t1 - t0, 750)
        out = b.expect_console(b"written by the host")
        self.assertIn(b"code.py output:", out)
        b.bench("release")
        b.expect_console(DONE)
        self.assertEqual(self.tool("get", "code.py").stdout, b'print("written by the host")\n')
        self.fsck()

    def test_a_running_program_is_stopped_by_the_write_and_runs_again_after_it(self):
        b = self.boot()
        self.put("code.py", b'print("spinning")\nwhile True:\n    pass\n')
        b.expect_console(b"spinning")
        # The spinning program never idles, so the board clock stands still until it is
        # stopped; the quiet time after the stop is timed by the tests above.
        self.put("code.py", b'print("replaced")\n')
        out = b.expect_console(b"A file changed: the program was stopped and restarts soon.")
        self.assertNotIn(b"replaced", out)
        out = b.expect_console(DONE)
        self.assertIn(b"code.py output:\r\nreplaced", out)

    def test_two_write_bursts_500_ms_apart_give_one_reload_750_ms_after_the_second(self):
        b = self.boot()
        b.console_read()
        self.hold_clock(b)
        self.put("code.py", b'print("first")\n')
        b.bench("advance", ms=500)
        self.put("code.py", b'print("second")\n')
        b.bench("advance", ms=700)   # 1200 ms after the first burst
        self.assertNotIn(b"code.py output:", b.seen + b.console_read())
        b.bench("advance", ms=100)
        out = b.expect_console(DONE)
        self.assertEqual(out.count(b"code.py output:"), 1, out)
        self.assertIn(b"second", out)
        self.assertNotIn(b"first", out)
        b.bench("advance", ms=3000)
        self.assertNotIn(b"code.py output:", b.seen + b.console_read())
        b.bench("release")

    def test_a_write_of_the_boot_sector_alone_starts_no_reload(self):
        b = self.boot()
        b.console_read()
        self.hold_clock(b)
        client = drive_tool.NbdClient(self.sock)
        try:
            boot_sector = client.read(512, 512)
            client.write(512, boot_sector)      # the volume's own boot sector, unchanged
            client.write(0, client.read(0, 512))  # and the boot record
            client.flush()
        finally:
            client.close()
        b.bench("advance", ms=3000)
        self.assertNotIn(b"code.py output:", b.seen + b.console_read())
        # A file written afterwards still does.
        self.put("other.txt", b"x")
        b.bench("advance", ms=800)
        b.expect_console(b"code.py output:")
        b.bench("release")

    def test_files_python_wrote_are_readable_and_host_writes_are_refused_while_python_owns_the_drive(self):
        # Python owns the drive from boot.py on: the host sees a write-protected disk.
        b = self.boot()
        self.put("boot.py", b'import storage\nstorage.remount("/", readonly=False)\n')
        self.put("code.py", b'with open("/made.txt", "w") as f:\n    f.write("by python\\n")\nprint("wrote")\n')
        b.stop()
        b = self.boot()
        self.assertEqual(self.tool("get", "made.txt").stdout, b"by python\n")
        self.assertTrue(self.nbdinfo()["exports"][0]["is_read_only"])
        client = drive_tool.NbdClient(self.sock)
        try:
            before = client.read(4096, 512)
            with self.assertRaisesRegex(drive_tool.DriveError, "EPERM"):
                client.write(4096, b"\x00" * 512)
            self.assertEqual(client.read(4096, 512), before)
        finally:
            client.close()
        refused = self.tool("put", os.path.join(HERE, "board.py"), "x.py", check=False)
        self.assertEqual(refused.returncode, 1)
        self.assertIn(b"write-protected", refused.stderr)
        self.fsck()

    def test_a_sync_reaches_the_flash_before_a_power_cut(self):
        b = self.boot()
        self.hold_clock(b)   # no timed write-out: only the host's sync can save the data
        data = bytes(range(256)) * 40
        self.put("lib/data.bin", data)
        b.bench("power_cut")
        b.bench("power_on")
        b.expect_console(DONE)
        self.assertEqual(self.tool("get", "lib/data.bin").stdout, data)
        b.stop()
        # A new board process on the same flash file reads it too.
        self.boot()
        self.assertEqual(self.tool("get", "lib/data.bin").stdout, data)
        self.fsck()

    def test_protocol_errors_are_answered_and_the_session_goes_on(self):
        self.boot()
        client = drive_tool.NbdClient(self.sock)
        try:
            with self.assertRaisesRegex(drive_tool.DriveError, "EINVAL"):
                client.read(EXPORT_BYTES - 512, 1024)     # past the end
            with self.assertRaisesRegex(drive_tool.DriveError, "ENOSPC"):
                client.write(EXPORT_BYTES, b"\x00" * 512)
            # Unaligned ranges are served whole.
            whole = client.read(1024, 1536)
            self.assertEqual(client.read(1030, 700), whole[6:706])
        finally:
            client.close()
        # An export that does not exist is refused by name.
        p = run("nbdinfo", "nbd+unix:///nosuch?socket=" + self.sock, check=False)
        self.assertNotEqual(p.returncode, 0)

    def test_a_client_waits_for_the_device_and_a_reset_unplugs_it(self):
        b = self.start_board(flash=self.flash, args=["--drive", self.sock])
        # Connecting at once: the handshake completes once the firmware enabled USB.
        self.assertEqual(self.nbdinfo()["exports"][0]["export-size"], EXPORT_BYTES)
        b.expect_console(DONE)
        client = drive_tool.NbdClient(self.sock)
        try:
            self.assertEqual(len(client.read(0, 512)), 512)
            b.bench("reset")
            with self.assertRaises((drive_tool.DriveError, OSError)):
                client.read(0, 512)
        finally:
            client.sock.close()
        b.expect_console(DONE)
        self.assertEqual(self.tool("get", "code.py").stdout, b'print("Hello World!")\n')


if __name__ == "__main__":
    main()
