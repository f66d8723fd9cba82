"""Reset and power: fresh firmware state each time, the bench connection stays."""

import json
import os
import socket
import time

from board import BenchClient, BoardTest, main

DONE = b"\r\nProgram finished.\r\n"


def host_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ResetTest(BoardTest):
    def setUp(self):
        self.b = self.start_board()
        self.b.wait_banner()

    def first_led_change_ms(self):
        # The banner can come before the firmware's first LED change: step the clock
        # until there is one.
        for _ in range(50):
            log = self.b.bench("gpio_log")["log"]
            if log:
                return log[0]["t_ms"]
            self.b.bench("advance", ms=20)
        self.fail("no LED change after the reset")

    def test_reset_restarts_the_firmware_and_the_clock(self):
        bench = self.b.bench
        self.b.open_console()   # the terminal stays attached across the reset
        bench("advance", ms=5000)
        self.assertGreaterEqual(bench("time")["ms"], 5000)
        self.assertEqual(bench("state")["boots"], 1)

        bench("reset")
        self.b.wait_banner()          # the banner again: main started afresh
        self.assertLess(self.first_led_change_ms(), 1000)   # the new chip's clock began at 0
        self.assertEqual(bench("state"), {"ok": True, "state": "on", "halted": False, "boots": 2})
        # The same bench connection drives the new chip.
        self.b.enter_repl()
        self.b.console_send(b"after reset")
        self.b.expect_console(b"after reset")

    def test_power_cut_and_power_on(self):
        bench = self.b.bench
        bench("power_cut")
        self.assertEqual(bench("state")["state"], "off")
        self.assertTrue(bench("ping")["ok"])   # the host still answers
        bench("power_on")
        self.b.wait_banner()
        self.assertEqual(bench("state")["state"], "on")
        self.assertEqual(bench("state")["boots"], 2)
        bench("power_on")                      # already on: nothing happens
        self.assertEqual(bench("state")["boots"], 2)

    def test_requests_wait_while_the_board_is_off(self):
        bench = self.b.bench
        # The new drive's files are written by then, so the next boot does not wait
        # before rewriting /boot_out.txt.
        self.b.expect_console(DONE)
        bench("power_cut")
        waiting = BenchClient(self.b.bench_path)
        try:
            waiting.send_line(json.dumps({"op": "time"}))
            waiting.sock.settimeout(0.3)
            with self.assertRaises(OSError):   # no reply while off
                waiting.read_reply()
            waiting.sock.settimeout(60)
            bench("power_on")
            reply = waiting.read_reply()
            self.assertTrue(reply["ok"])
            # Answered by the new chip: its clock began at 0 (a free virtual clock then
            # runs ahead quickly while the firmware sleeps towards its deadlines).
            self.assertEqual(bench("state")["boots"], 2)
            self.assertLess(self.first_led_change_ms(), 1000)
            self.assertLessEqual(reply["ms"], bench("time")["ms"])
        finally:
            waiting.close()

    def test_clients_that_hang_up(self):
        # Half-closed: the reply still comes.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(60)
        s.connect(self.b.bench_path)
        s.sendall(b'{"op": "ping"}\n{"op": "time"}\n')
        s.shutdown(socket.SHUT_WR)
        replies = b""
        while replies.count(b"\n") < 2:
            chunk = s.recv(4096)
            self.assertTrue(chunk, replies)
            replies += chunk
        s.close()
        first, second = [json.loads(line) for line in replies.splitlines()]
        self.assertTrue(first["pong"])
        self.assertIn("ms", second)

        # Gone for good while its request waits for a board that is off: the host
        # neither spins nor trips over the missing client later.
        self.b.bench("power_cut")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.b.bench_path)
        s.sendall(b'{"op": "time"}\n')
        s.close()
        self.assertTrue(self.b.bench("ping")["ok"])
        cpu_before = host_cpu_seconds(self.b.proc.pid)
        time.sleep(0.5)
        self.assertLess(host_cpu_seconds(self.b.proc.pid) - cpu_before, 0.25)
        self.b.bench("power_on")
        self.assertTrue(self.b.bench("ping")["ok"])
        self.assertIn("ms", self.b.bench("time"))

    def test_reset_from_the_off_state_powers_on(self):
        self.b.bench("power_cut")
        self.b.bench("reset")
        self.b.wait_banner()
        self.assertEqual(self.b.bench("state")["state"], "on")

    def test_flash_file_survives_resets(self):
        size = os.path.getsize(self.b.flash)
        self.assertEqual(size, 8 * 1024 * 1024)
        # Once the first program pass is over, the new drive is formatted and its files
        # written; a board that boots on it again changes nothing.
        self.b.expect_console(DONE)
        with open(self.b.flash, "rb") as f:
            before = f.read()
        self.assertNotEqual(before, b"\xff" * size)
        self.b.bench("reset")
        self.b.bench("power_cut")
        self.b.bench("power_on")
        self.b.wait_banner()
        self.b.expect_console(DONE)
        with open(self.b.flash, "rb") as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    main()
