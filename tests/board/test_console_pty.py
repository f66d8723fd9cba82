"""The console on a pty: every byte, control bytes included, passes unchanged."""

import os
import termios

from board import BANNER, BoardTest, main


class PtyConsoleTest(BoardTest):
    def test_control_bytes_pass_unchanged(self):
        b = self.start_board(console="pty")
        self.assertTrue(b.console_path.startswith("/dev/"), b.console_path)
        b.open_console()
        b.term_expect(BANNER)
        b.wait_banner()
        rest = b.term_expect(b"\n")   # the rest of the banner line
        self.assertTrue(rest.endswith(b"\r"), rest)

        # The slave is raw: no echo, no signals, no CR/LF translation, no flow control.
        attrs = termios.tcgetattr(b.console_fd)
        self.assertEqual(attrs[3] & (termios.ECHO | termios.ICANON | termios.ISIG), 0)
        self.assertEqual(attrs[0] & (termios.ICRNL | termios.IXON), 0)

        payload = b"\x03\r\x1b\n\x04\x11\x13\x1a\x7f\x00\x1d\x08\t abc\r\n\x1b[A\xff"
        b.term_write(payload)
        self.assertEqual(b.term_expect(payload), b"")
        # The host keeps the same output for the bench.
        self.assertEqual(b.expect_console(payload), b"")

    def test_every_byte_value(self):
        b = self.start_board(console="pty")
        b.open_console()
        b.term_expect(BANNER)
        b.term_expect(b"\n")
        payload = bytes(range(256)) * 4
        b.term_write(payload)
        self.assertEqual(b.term_expect(payload), b"")

    def test_output_waits_for_nobody(self):
        # Nobody opens the pty: the board still runs and the bench still sees the console.
        b = self.start_board(console="pty")
        b.wait_banner()
        # Far more than a pty buffers; sent in pieces the receive FIFO takes whole.
        for i in range(16):
            piece = bytes([65 + i]) * 16384
            b.console_send(piece)
            self.assertEqual(b.expect_console(piece), b"")
        self.assertTrue(b.bench("ping")["ok"])
        self.assertTrue(os.path.exists(b.console_path))


if __name__ == "__main__":
    main()
