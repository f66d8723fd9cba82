"""The console on a pty: every byte, control bytes included, passes unchanged (checked
through the REPL, which echoes what it is typed and acts on control bytes)."""

import os
import termios

from board import BANNER, PRESS_ANY_KEY, PROMPT, BoardTest, main, repl_line_reply


class PtyConsoleTest(BoardTest):
    def test_control_bytes_pass_unchanged(self):
        b = self.start_board(console="pty")
        self.assertTrue(b.console_path.startswith("/dev/"), b.console_path)
        b.open_console()
        b.term_expect(BANNER)
        b.wait_banner()
        # A line the firmware ends with CR LF (boot.py's banner lines end in LF alone,
        # as /boot_out.txt keeps them): the CR arrives, and is not doubled.
        b.term_expect(b"code.py output:")
        rest = b.term_expect(b"\n")
        self.assertEqual(rest, b"\r")

        # The slave is raw: no echo, no signals, no CR/LF translation, no flow control.
        attrs = termios.tcgetattr(b.console_fd)
        self.assertEqual(attrs[3] & (termios.ECHO | termios.ICANON | termios.ISIG), 0)
        self.assertEqual(attrs[0] & (termios.ICRNL | termios.IXON), 0)

        b.term_expect(PRESS_ANY_KEY)
        b.term_write(b"\x03")               # a key, not a signal
        b.term_expect(PROMPT)
        # Control bytes reach the line editor as they are: no signal, erase or newline
        # handling on the way; its answer comes back with CR LF untranslated.
        b.term_write(b"ab\x7f\x11\x13\x1a\x00\x1dc\x03")
        reply = b"ab\b \bc\r\nKeyboardInterrupt\r\n" + PROMPT
        self.assertEqual(b.term_expect(reply), b"")
        # The host keeps the same output for the bench.
        b.expect_console(PROMPT)
        self.assertEqual(b.expect_console(reply), b"")

    def test_every_byte_value(self):
        b = self.start_board(console="pty")
        b.open_console()
        b.term_expect(BANNER)
        b.term_expect(b"\n")
        b.term_expect(PRESS_ANY_KEY)
        b.term_write(b"\r")
        b.term_expect(PROMPT)
        # Every byte value the line editor echoes, each line whole.
        line = bytes(range(32, 127)) + bytes(range(128, 256))
        b.term_write((line + b"\r") * 4)
        self.assertEqual(b.term_expect(repl_line_reply(line) * 4), b"")

    def test_output_waits_for_nobody(self):
        # Nobody opens the pty: the board still runs and the bench still sees the console.
        b = self.start_board(console="pty")
        b.wait_banner()
        b.enter_repl()
        # Far more than a pty buffers; sent in pieces the receive FIFO takes whole.
        for i in range(16):
            line = bytes([65 + i]) * 200
            b.console_send((line + b"\r") * 80)
            self.assertEqual(b.expect_console(repl_line_reply(line) * 80), b"")
        self.assertTrue(b.bench("ping")["ok"])
        self.assertTrue(os.path.exists(b.console_path))


if __name__ == "__main__":
    main()
