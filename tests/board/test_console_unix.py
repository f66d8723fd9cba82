"""The console on a Unix socket: one client at a time, connection state seen by the chip."""

import socket

from board import PRESS_ANY_KEY, PROMPT, BoardTest, main


class UnixConsoleTest(BoardTest):
    def test_echo_and_one_client_at_a_time(self):
        b = self.start_board(console="unix")
        b.wait_banner()
        b.open_console()
        b.term_expect(PRESS_ANY_KEY)   # the firmware sees the terminal attach
        b.term_write(b"\x03")
        b.term_expect(PROMPT)
        b.term_write(b"hi")
        self.assertEqual(b.term_expect(b"hi"), b"")

        # A second client waits until the first leaves.
        second = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        second.connect(b.console_path)
        second.settimeout(0.3)
        second.sendall(b"queued")
        with self.assertRaises(socket.timeout):
            second.recv(100)
        b.console_sock.close()
        b.console_sock = second
        second.settimeout(None)
        second.sendall(b"next")
        # What it sent while waiting was delivered once it got the console.
        self.assertEqual(b.term_expect(b"next"), b"queued")


if __name__ == "__main__":
    main()
