"""The bench: requests and replies, the virtual clock, the console over the bench."""

import base64
import json

from board import PROMPT, BenchClient, BenchError, BoardTest, main, repl_line_reply

TICKS_PER_SECOND = 32768


class BenchTest(BoardTest):
    def setUp(self):
        self.b = self.start_board()
        self.b.open_console()   # a terminal attached: the firmware reads the console
        self.b.wait_banner()

    def test_ping(self):
        self.assertEqual(self.b.bench("ping"), {"ok": True, "pong": True})

    def test_bad_requests_answer_with_an_error_and_keep_the_connection(self):
        bench = self.b.bench
        cases = [
            b"not json",
            b"[1, 2]",
            b'{"no_op": 1}',
            b'{"op": "no_such_op"}',
            b'{"op": "advance"}',
            b'{"op": "advance", "ms": -5}',
            b'{"op": "advance", "ms": "ten"}',
            b'{"op": "console_send", "data": "%%%"}',
            b'{"op": "gpio_set", "pin": "P0_23", "level": 7}',
            b'{"op": "flash_fault", "kind": "melt", "at": 1}',
            b'{"op": "flash_fault", "kind": "fail", "at": 0}',
            b'{"op": "malloc_fail"}',
            b'{"op": "gpio_get"}',
        ]
        for line in cases:
            with self.subTest(line=line):
                bench.send_line(line)
                reply = bench.read_reply()
                self.assertIs(reply["ok"], False)
                self.assertIsInstance(reply["error"], str)
                self.assertTrue(reply["error"])
        self.assertTrue(bench("ping")["ok"])

    def test_advance_holds_the_clock_at_the_exact_time(self):
        bench = self.b.bench
        # The firmware sleeps towards deadlines (the status LED's), so a free clock jumps
        # between two requests: hold it first.
        bench("advance", ms=0)
        t0 = bench("time")
        adv = bench("advance", ms=1000)
        t1 = bench("time")
        t2 = bench("time")
        # Held: reading the clock no longer moves it.
        self.assertEqual(t1["ticks"], t2["ticks"])
        self.assertEqual(adv["ticks"], t1["ticks"])
        self.assertGreaterEqual(t1["ms"], t0["ms"] + 1000)
        self.assertLessEqual(t1["ms"], t0["ms"] + 1001)
        # From a held clock the next hold point is exact: 250 ms are 8192 ticks.
        t3 = bench("advance", ms=250)
        self.assertEqual(t3["ticks"] - t1["ticks"], 250 * TICKS_PER_SECOND // 1000)
        self.assertEqual(bench("time")["ms"], t3["ticks"] * 1000 // TICKS_PER_SECOND)
        self.assertEqual(bench("advance", ms=0)["ticks"], t3["ticks"])
        # Released, it never runs backwards.
        bench("release")
        self.assertGreaterEqual(bench("time")["ticks"], t3["ticks"])

    def test_long_advance_in_virtual_time(self):
        t0 = self.b.bench("advance", ms=0)["ms"]   # held, so nothing moves it in between
        t1 = self.b.bench("advance", ms=3_600_000)["ms"]   # an hour of board time
        self.assertGreaterEqual(t1 - t0, 3_600_000)
        self.assertLessEqual(t1 - t0, 3_600_001)

    def test_console_send_is_echoed_and_read_back(self):
        self.b.enter_repl()
        payload = b"hello \xff\xfe world"
        reply = self.b.console_send(payload + b"\x7f\x03")
        self.assertEqual(reply["sent"], len(payload) + 2)
        before = self.b.expect_console(payload + b"\b \b\r\nKeyboardInterrupt\r\n" + PROMPT)
        self.assertEqual(before, b"", "nothing but the echo may come back")
        # console_read hands out each byte once.
        self.b.console_send(b"xyz")
        self.b.expect_console(b"xyz")
        self.assertEqual(self.b.seen, b"")

    def test_large_console_send(self):
        # Within the console UART's receive FIFO (64 KiB), several bench packets long:
        # lines the REPL echoes whole, every byte value it echoes among them.
        self.b.enter_repl()
        line = bytes(range(32, 127)) + bytes(range(128, 256))
        payload = (line + b"\r") * 160
        self.b.console_send(payload)
        self.assertEqual(self.b.expect_console(repl_line_reply(line) * 160), b"")

    def test_several_clients_at_once(self):
        other = BenchClient(self.b.bench_path)
        try:
            self.assertTrue(other("ping")["ok"])
            other("advance", ms=500)
            # Both see the same board clock.
            self.assertEqual(other("time")["ticks"], self.b.bench("time")["ticks"])
        finally:
            other.close()
        # Pipelined requests on one connection are answered in order.
        bench = self.b.bench
        bench.send_line(json.dumps({"op": "advance", "ms": 10}))
        bench.send_line(json.dumps({"op": "ping"}))
        bench.send_line(json.dumps({"op": "time"}))
        first, second, third = bench.read_reply(), bench.read_reply(), bench.read_reply()
        self.assertIn("ticks", first)
        self.assertEqual(second.get("pong"), True)
        self.assertEqual(third["ticks"], first["ticks"])

    def test_gpio_over_the_bench(self):
        bench = self.b.bench
        bench("gpio_set", pin="P0_23", level=0)
        self.assertEqual(bench("gpio_get", pin="P0_23")["level"], 0)
        bench("gpio_set", pin="P0_23", level=1)
        self.assertEqual(bench("gpio_get", pin="P0_23")["level"], 1)
        log = bench("gpio_log")["log"]
        self.assertIsInstance(log, list)
        for entry in log:
            self.assertEqual(set(entry), {"ticks", "t_ms", "pin", "level"})
        with self.assertRaises(BenchError):
            bench("gpio_set", pin="P7_99", level=1)

    def test_flash_stats_and_faults(self):
        bench = self.b.bench
        stats = bench("flash_stats")
        self.assertEqual(stats["nor_violations"], 0)
        self.assertGreaterEqual(stats["operations"], 0)
        self.assertEqual(set(stats["erase"]), {"total", "max", "pages"})
        bench("flash_fault", kind="fail", at=stats["operations"] + 5)
        bench("flash_fault", kind="none")
        bench("malloc_fail", count=2)
        bench("malloc_fail", count=0)

    def test_other_uarts(self):
        bench = self.b.bench
        data = base64.b64encode(b"to the board uart").decode()
        self.assertTrue(bench("uart_send", uart="uart0", data=data)["ok"])
        self.assertEqual(bench("uart_read", uart="uart0")["data"], "")   # it sent nothing
        bench("uart_loopback", uart="uart0", on=True)
        bench("uart_loopback", uart="uart0", on=False)
        bench("uart_connect", uart="cdc_acm_uart1", connected=True)
        for op, args in [("uart_read", {"uart": "uart9"}),
                         ("uart_send", {"uart": "uart9", "data": data}),
                         ("uart_send", {"uart": "uart0", "data": "!!"}),
                         ("uart_connect", {"uart": "uart0", "connected": True}),   # no modem lines
                         ("uart_loopback", {"uart": "uart0", "on": 1})]:
            with self.subTest(op=op, args=args):
                reply = bench.request(op, **args)
                self.assertIs(reply["ok"], False)
                self.assertTrue(reply["error"])


class RealClockTest(BoardTest):
    def test_advance_needs_the_virtual_clock(self):
        b = self.start_board(clock="real")
        b.wait_banner()
        reply = b.bench.request("advance", ms=10)
        self.assertIs(reply["ok"], False)
        self.assertTrue(reply["error"])
        self.assertGreaterEqual(b.bench("time")["ticks"], 0)


if __name__ == "__main__":
    main()
