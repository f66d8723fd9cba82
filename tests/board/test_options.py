"""The board program's command line."""

import os
import subprocess

from board import BoardTest, main

OPTIONS = ["--flash", "--console", "--bench", "--drive", "--clock", "--log", "--run",
           "-c", "--device-id", "--seed", "--help"]


class OptionsTest(BoardTest):
    def run_board(self, *args, timeout=60):
        return subprocess.run([self.emberlyn, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    def test_help_lists_every_option(self):
        r = self.run_board("--help")
        self.assertEqual(r.returncode, 0)
        text = r.stdout.decode()
        for opt in OPTIONS:
            self.assertIn(opt, text)
        self.assertIn("Ctrl-]", text)

    def test_bad_command_lines_exit_2(self):
        cases = [
            ("--frobnicate",),
            ("--clock", "sundial"),
            ("--console", "serial"),
            ("--console",),
            ("--device-id", "1234"),
            ("--device-id", "zz23456789abcdef"),
            ("--seed", "-1"),
            ("--seed", "12abc"),
            ("--flash",),
            ("notapython.txt",),
            ("a.py", "b.py"),
            ("--run", "a.py", "-c", "pass"),
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_board(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(b"emberlyn: ", r.stderr)
                self.assertEqual(r.stdout, b"")

    def test_run_of_a_missing_file(self):
        r = self.run_board("--run", "/nonexistent/dir/prog.py")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"can't open file '/nonexistent/dir/prog.py'", r.stderr)

    def test_board_starts_with_device_options_and_a_log_file(self):
        b = self.start_board(args=["--device-id", "0011223344556677", "--seed", "0x1234",
                                   "--drive", "/tmp/unused-drive.sock"])
        b.wait_banner()
        self.assertTrue(b.bench("ping")["ok"])
        self.assertTrue(os.path.exists(b.log_path))
        # Host notices go to stderr, never into the console.
        self.assertIn("USB drive served over NBD on /tmp/unused-drive.sock", b.stderr_text())
        self.assertNotIn(b"NBD", b.seen + b.console_read())

    def test_board_stops_on_sigterm_and_cleans_up(self):
        b = self.start_board()
        b.wait_banner()
        bench_path = b.bench_path
        console_path = b.console_path
        self.assertEqual(b.stop(), 0)
        self.assertFalse(os.path.exists(bench_path))
        self.assertFalse(os.path.exists(console_path))

    def test_flash_that_cannot_be_opened(self):
        r = self.run_board("--flash", "/nonexistent/dir/flash.img")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"emberlyn: ", r.stderr)


if __name__ == "__main__":
    main()
