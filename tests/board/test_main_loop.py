"""The main loop on a fresh board: the wait after the program with its LED pattern, the
REPL pass, soft reboots, and a heap that cannot be had."""

import time

from board import BenchError, BoardTest, main

TICKS_PER_MS = 32768 / 1000
PRESS_ANY_KEY = b"Press any key for the REPL, or Ctrl-D to run the program again.\r\n"
DONE = b"\r\nProgram finished.\r\n"
SOFT_REBOOT = b"\r\nRestarting the runtime.\r\n"
NO_INTERPRETER = b"The REPL does not run code yet."
LED = "P0_28"   # LED1, active low: level 0 is lit


class MainLoopTest(BoardTest):
    def setUp(self):
        self.b = self.start_board(console="unix")
        self.b.open_console()          # a terminal is attached (DTR)
        self.b.wait_banner()

    def led_changes(self, since_ticks=0):
        return [(e["ticks"], e["level"]) for e in self.b.bench("gpio_log")["log"]
                if e["pin"] == LED and e["ticks"] >= since_ticks]

    def wait_log(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text not in self.b.log_text():
            self.assertLess(time.monotonic(), deadline, f"log never showed {text!r}: {self.b.log_text()!r}")
            time.sleep(0.01)

    def enter_repl(self):
        self.b.expect_console(PRESS_ANY_KEY)
        self.b.console_send(b"x")          # any key; it is not echoed
        before = self.b.expect_console(b">>> ")
        self.assertIn(b"Emberlyn", before)
        self.assertNotIn(b"x", before)

    def test_with_no_program_the_led_flashes_green_once_every_5_4_seconds(self):
        self.b.expect_console(DONE)
        self.b.expect_console(PRESS_ANY_KEY)
        start = self.b.bench("advance", ms=0)["ticks"]     # hold the clock here
        self.b.bench("advance", ms=17000)
        changes = self.led_changes(start)
        ons = [t for t, level in changes if level == 0]
        offs = [t for t, level in changes if level == 1]
        self.assertGreaterEqual(len(ons), 3, changes)
        for on in ons:
            off = min((t for t in offs if t > on), default=None)
            if off is None:
                continue                          # still lit at the end of the window
            self.assertAlmostEqual((off - on) / TICKS_PER_MS, 100, delta=3)
        for a, b in zip(ons, ons[1:]):
            self.assertAlmostEqual((b - a) / TICKS_PER_MS, 5400, delta=5)
        # One flash per cycle: between two flashes the LED stays dark.
        for a, b in zip(ons, ons[1:]):
            self.assertEqual(len([t for t, level in changes if a < t < b and level == 0]), 0)

    def test_a_key_enters_the_repl_and_ctrl_d_soft_reboots_every_time(self):
        self.b.expect_console(DONE)
        for round_ in range(3):
            with self.subTest(round=round_):
                self.enter_repl()
                # The REPL lights the LED white (one LED: lit) while it waits for input.
                self.assertEqual(self.b.bench("gpio_get", pin=LED)["level"], 0)
                self.b.console_send(b"print(1)\r")
                self.assertEqual(self.b.expect_console(b"print(1)\r\n"), b"")
                self.b.expect_console(NO_INTERPRETER)
                self.b.expect_console(b">>> ")
                self.b.console_send(b"\x04")
                self.b.expect_console(SOFT_REBOOT)
                self.b.expect_console(DONE)       # a new program pass, then its wait
        self.assertEqual(self.b.bench("state")["boots"], 1)
        self.assertNotIn("reset_into_safe_mode", self.b.log_text())

    def test_ctrl_d_in_the_wait_runs_the_program_pass_again(self):
        for _ in range(3):
            self.b.expect_console(PRESS_ANY_KEY)
            self.b.console_send(b"\x04")
            before = self.b.expect_console(DONE)
            self.assertIn(SOFT_REBOOT, before)
            self.assertNotIn(b">>> ", before)
        self.assertEqual(self.b.bench("state")["boots"], 1)

    def test_the_raw_repl_stays_across_a_soft_reboot(self):
        self.enter_repl()
        self.b.console_send(b"\x01")
        self.b.expect_console(b"raw REPL; CTRL-B to exit\r\n>")
        self.b.console_send(b"x = 1\x04")
        self.b.expect_console(b"OK\x04" + NO_INTERPRETER)
        self.b.expect_console(b"\x04>")
        self.b.console_send(b"\x04")                # soft reboot: no program pass in raw mode
        before = self.b.expect_console(b"raw REPL; CTRL-B to exit\r\n>")
        self.assertIn(SOFT_REBOOT, before)
        self.assertNotIn(DONE, before)
        self.b.console_send(b"\x02")
        self.b.expect_console(b">>> ")

    def check_no_heap_restart(self, key):
        self.b.expect_console(PRESS_ANY_KEY)
        self.b.bench("malloc_fail", count=1)    # the next pass's first allocation fails
        try:
            self.b.console_send(key)
        except BenchError as e:
            # The key was delivered, and the reboot it caused can beat the reply.
            self.assertIn("the chip stopped before it replied", str(e))
        self.wait_log("reset_into_safe_mode(9)")
        # The board restarts (this board keeps no safe-mode word) and runs normally again.
        self.b.wait_banner()
        self.b.expect_console(PRESS_ANY_KEY)
        self.assertEqual(self.b.bench("state")["boots"], 2)
        self.assertEqual(self.b.bench("state")["state"], "on")

    def test_no_heap_before_a_program_pass_restarts_the_board(self):
        self.check_no_heap_restart(b"\x04")

    def test_no_heap_before_a_repl_pass_restarts_the_board(self):
        self.check_no_heap_restart(b"\r")


class NoTerminalTest(BoardTest):
    def test_the_notices_come_when_a_terminal_attaches(self):
        b = self.start_board(console="unix")
        b.wait_banner()
        b.expect_console(DONE)
        time.sleep(0.2)
        self.assertNotIn(PRESS_ANY_KEY, b.console_read())   # nobody to tell yet
        b.open_console()
        b.expect_console(b"Auto-reload is on")
        b.expect_console(PRESS_ANY_KEY)
        b.term_expect(PRESS_ANY_KEY)                         # and the terminal sees it


if __name__ == "__main__":
    main()
