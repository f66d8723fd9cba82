// The UART models: interrupt-driven receive and transmit, the console link, loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <zephyr/drivers/uart.h>
#include <zephyr/kernel.h>
#include <sim/console.h>
#include <sim/irq.h>
#include <sim/kernel.h>
#include <sim/uart.h>
#include <zephyr/sys/errno_values.h>

#include "../../../platform/sim/host/link.h"

namespace {

// Exercises the simulated serial ports from both ends: the test acts as firmware through the
// driver calls and as host through the peer and console functions. Host bytes enter a port's FIFO,
// and enabling receive lets the registered callback drain it in interrupt context; output goes the
// other way and is collected with uart_peer_take. Ports are shared by the whole process, so the
// fixture empties and detaches them before and after each test. The last part joins the receive
// interrupt to a kernel queue and a sleeping firmware thread.
const device* console() { return DEVICE_DT_GET(DT_NODELABEL(cdc_acm_uart0)); }
const device* board_uart() { return DEVICE_DT_GET(DT_NODELABEL(uart0)); }
const device* data_port() { return DEVICE_DT_GET(DT_NODELABEL(cdc_acm_uart1)); }

// A receiver shaped like the firmware's serial callback: update, rx_ready, then one
// byte at a time (or `chunk` bytes per interrupt when set).
struct Receiver {
    std::string got;
    int calls = 0;
    // Starts true and can only be cleared, so a single call outside interrupt context is
    // remembered.
    bool all_in_isr = true;
    int chunk = 0;   // 0: read all; n: read at most n per call; -1: read nothing
};

// Collects bytes one at a time until the FIFO is empty or the budget is spent. Bytes left behind
// stay in the FIFO for a later call.
void receive_cb(const device* dev, void* user) {
    auto* r = static_cast<Receiver*>(user);
    ++r->calls;
    if (!sim::in_isr()) r->all_in_isr = false;
    if (!uart_irq_update(dev) || !uart_irq_rx_ready(dev)) return;
    // A chunk of -1 fails the first budget test, so the callback returns without reading; 0
    // becomes a budget too large to reach.
    int budget = r->chunk == 0 ? 1 << 30 : r->chunk;
    uint8_t c;
    while (budget-- > 0 && uart_fifo_read(dev, &c, 1) == 1) r->got.push_back(static_cast<char>(c));
}

// Leaves a UART without callback, interrupts or waiting bytes.
void quiesce(const device* dev) {
    // Interrupts go off and the callback is removed before the FIFO is drained, so no old receiver
    // runs during the cleanup.
    uart_irq_rx_disable(dev);
    uart_irq_tx_disable(dev);
    uart_irq_callback_user_data_set(dev, nullptr, nullptr);
    uint8_t sink[256];
    while (uart_fifo_read(dev, sink, sizeof sink) > 0) {
    }
    // Reading the error state clears it, so an overrun from one test is not reported in the next.
    uart_err_check(dev);
}

class Uart : public testing::Test {
protected:
    void SetUp() override {
        for (const device* d : {console(), board_uart(), data_port()}) quiesce(d);
        sim::uart_set_loopback("uart0", false, nullptr);
        sim::uart_peer_take("uart0");
        sim::uart_peer_take("cdc_acm_uart1");
    }
    // Tests register pointers to their own local receivers, so the ports are detached again before
    // anything else can send to them.
    void TearDown() override { SetUp(); }

    // Acts as the host terminal typing into the console; it can block while the console FIFO is
    // full.
    static void send(const std::string& s) {
        sim::console_device_receive(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
};

TEST_F(Uart, DevicesAreReady) {
    for (const device* d : {console(), board_uart(), data_port()}) {
        EXPECT_TRUE(device_is_ready(d)) << d->name;
        EXPECT_EQ(device_get_binding(d->name), d);
    }
    EXPECT_STREQ(DT_PROP(DT_NODELABEL(cdc_acm_uart0), label), "Emberlyn Console");
}

TEST_F(Uart, ConsoleBytesReachTheCallbackBeforeReceiveReturns) {
    Receiver r;
    ASSERT_EQ(uart_irq_callback_user_data_set(console(), receive_cb, &r), 0);
    uart_irq_rx_enable(console());
    // The control byte 0x03 has to arrive as ordinary data, not be swallowed on the way.
    send("print(1)\r\n\x03");
    EXPECT_EQ(r.got, "print(1)\r\n\x03");
    EXPECT_TRUE(r.all_in_isr);
    // A long input is delivered in full even though it is larger than the FIFO.
    std::string big(200 * 1024, 'a');
    // The repeating alphabet makes a dropped or swapped stretch visible in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    r.got.clear();
    send(big);
    EXPECT_EQ(r.got, big);
}

TEST_F(Uart, DeliveryFromTheHostThreadRunsAsAnInterruptThere) {
    Receiver r;
    ASSERT_EQ(uart_irq_callback_user_data_set(console(), receive_cb, &r), 0);
    uart_irq_rx_enable(console());
    std::thread host([] { send("xyz"); });
    // Joining first means the receiver is no longer being written when its text is checked.
    host.join();
    EXPECT_EQ(r.got, "xyz");
    EXPECT_TRUE(r.all_in_isr);
}

TEST_F(Uart, BytesWaitForTheCallbackAndRxEnable) {
    send("early");
    Receiver r;
    ASSERT_EQ(uart_irq_callback_user_data_set(console(), receive_cb, &r), 0);
    EXPECT_EQ(r.calls, 0) << "no interrupt before rx is enabled";
    // Enabling receive with bytes already waiting raises the interrupt at once, with no new input
    // needed.
    uart_irq_rx_enable(console());
    EXPECT_EQ(r.got, "early");
}

TEST_F(Uart, FifoWithoutCallbackIsBoundedAndKeepsTheFirstBytes) {
    // The board UART's FIFO: 4096 bytes.
    std::string input(5000, 'x');
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
    // Of the 5000 bytes the first 4096 fit and the last 904 are dropped, which sets the overrun
    // error.
    ASSERT_TRUE(sim::uart_peer_send("uart0", reinterpret_cast<const uint8_t*>(input.data()), input.size(), nullptr));
    EXPECT_EQ(uart_err_check(board_uart()), UART_ERROR_OVERRUN) << "the overrun is reported";
    EXPECT_EQ(uart_err_check(board_uart()), 0) << "once";
    Receiver r;
    ASSERT_EQ(uart_irq_callback_user_data_set(board_uart(), receive_cb, &r), 0);
    uart_irq_rx_enable(board_uart());
    EXPECT_EQ(r.got, input.substr(0, 4096));
}

TEST_F(Uart, ConsoleInputBeyondTheFifoWaitsForTheFirmwareInsteadOfBeingLost) {
    // A paste larger than the USB FIFO, arriving before the firmware reads anything.
    std::string input(200 * 1024, 'x');
    // Adding i / 251 shifts the pattern as it goes, so it does not simply repeat every 256 bytes
    // and a lost block would show.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 13 + i / 251);
    std::atomic<bool> delivered{false};
    std::thread host([&] {
        send(input);
        delivered = true;
    });
    // Gives the host thread time to fill the FIFO and get stuck; the flag must still be false
    // afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(delivered) << "the host waits while the FIFO is full";
    Receiver r;
    ASSERT_EQ(uart_irq_callback_user_data_set(console(), receive_cb, &r), 0);
    uart_irq_rx_enable(console());
    // The join has to follow the enable, because the host thread cannot finish until the callback
    // makes room.
    host.join();
    EXPECT_EQ(uart_err_check(console()), 0) << "no overrun";
    EXPECT_EQ(r.got, input);
}

TEST_F(Uart, PartialReadersAreCalledUntilDoneAndIdleOnesDoNotSpin) {
    Receiver r;
    r.chunk = 3;
    ASSERT_EQ(uart_irq_callback_user_data_set(console(), receive_cb, &r), 0);
    uart_irq_rx_enable(console());
    send("0123456789");
    EXPECT_EQ(r.got, "0123456789");
    // Ten bytes at three per call take calls of 3, 3, 3 and 1.
    EXPECT_EQ(r.calls, 4);

    Receiver idle;
    idle.chunk = -1;
    ASSERT_EQ(uart_irq_callback_user_data_set(console(), receive_cb, &idle), 0);
    send("abc");  // must return although nobody reads
    // A callback that takes nothing is not called again for the same bytes; otherwise send would
    // never return.
    EXPECT_EQ(idle.calls, 1);
    EXPECT_EQ(uart_irq_rx_ready(console()), 1);
    // The three unread bytes are still queued: polling takes 'a', the FIFO read takes 'b' and 'c',
    // and the next poll finds nothing.
    unsigned char c = 0;
    EXPECT_EQ(uart_poll_in(console(), &c), 0);
    EXPECT_EQ(c, 'a');
    uint8_t rest[8];
    EXPECT_EQ(uart_fifo_read(console(), rest, sizeof rest), 2);
    EXPECT_EQ(uart_poll_in(console(), &c), -1);
}

TEST_F(Uart, PolledAndFifoOutputReachThePeer) {
    uart_poll_out(board_uart(), 'h');
    const uint8_t rest[] = {'i', '!', 0};
    EXPECT_EQ(uart_fifo_fill(board_uart(), rest, 3), 3);
    // Polled and FIFO output share one stream in call order, and the zero byte counts as data.
    // Taking the output also empties it, as the next check shows.
    EXPECT_EQ(sim::uart_peer_take("uart0"), (std::vector<uint8_t>{'h', 'i', '!', 0}));
    EXPECT_TRUE(sim::uart_peer_take("uart0").empty());
}

// Progress of one transmission: the first `sent` bytes of `text` have been accepted and the rest
// are pending.
struct Sender {
    std::string text;
    size_t sent = 0;
    int calls = 0;
    bool all_in_isr = true;
};

void transmit_cb(const device* dev, void* user) {
    auto* s = static_cast<Sender*>(user);
    ++s->calls;
    if (!sim::in_isr()) s->all_in_isr = false;
    if (!uart_irq_update(dev) || !uart_irq_tx_ready(dev)) return;
    // The call that finds nothing left turns transmit off, which ends the series of interrupts.
    if (s->sent == s->text.size()) {
        uart_irq_tx_disable(dev);
        return;
    }
    const size_t n = std::min<size_t>(4, s->text.size() - s->sent);
    // Advancing by the accepted count, not the requested one, lets a short fill resume at the
    // right byte.
    s->sent += static_cast<size_t>(
        uart_fifo_fill(dev, reinterpret_cast<const uint8_t*>(s->text.data()) + s->sent, static_cast<int>(n)));
}

TEST_F(Uart, InterruptDrivenTransmitSendsEverythingInOrder) {
    Sender s{"interrupt-driven output, four bytes at a time", 0, 0, true};
    ASSERT_EQ(uart_irq_callback_user_data_set(board_uart(), transmit_cb, &s), 0);
    uart_irq_tx_enable(board_uart());
    // The output can be taken straight away because enabling transmit runs the callback to
    // completion before it returns.
    const std::vector<uint8_t> out = sim::uart_peer_take("uart0");
    EXPECT_EQ(std::string(out.begin(), out.end()), s.text);
    EXPECT_EQ(uart_irq_tx_ready(board_uart()), 0) << "the callback turned tx off";
    EXPECT_TRUE(s.all_in_isr);
    // The text has 45 bytes: (45 + 3) / 4 gives 12 filling calls, and one more turns transmit off.
    EXPECT_EQ(s.calls, static_cast<int>((s.text.size() + 3) / 4) + 1);
}

TEST_F(Uart, LoopbackBringsOutputBack) {
    ASSERT_TRUE(sim::uart_set_loopback("uart0", true, nullptr));
    Receiver r;
    ASSERT_EQ(uart_irq_callback_user_data_set(board_uart(), receive_cb, &r), 0);
    uart_irq_rx_enable(board_uart());
    uart_poll_out(board_uart(), 'L');
    const uint8_t more[] = {'o', 'o', 'p'};
    uart_fifo_fill(board_uart(), more, 3);
    EXPECT_EQ(r.got, "Loop");
    // Looped output goes back to the port's own receiver and is not also handed to the peer.
    EXPECT_TRUE(sim::uart_peer_take("uart0").empty());
}

TEST_F(Uart, DtrFollowsTheHostTerminal) {
    // The odd starting value shows that the call really writes the result.
    uint32_t dtr = 7;
    sim::link::set_connected(true);
    ASSERT_EQ(uart_line_ctrl_get(console(), UART_LINE_CTRL_DTR, &dtr), 0);
    EXPECT_EQ(dtr, 1u);
    sim::link::set_connected(false);
    ASSERT_EQ(uart_line_ctrl_get(console(), UART_LINE_CTRL_DTR, &dtr), 0);
    EXPECT_EQ(dtr, 0u);

    // The data port's line state is set by device name, while the console's follows the link
    // connection.
    ASSERT_TRUE(sim::uart_set_peer_connected("cdc_acm_uart1", true, nullptr));
    ASSERT_EQ(uart_line_ctrl_get(data_port(), UART_LINE_CTRL_DTR, &dtr), 0);
    EXPECT_EQ(dtr, 1u);
    ASSERT_TRUE(sim::uart_set_peer_connected("cdc_acm_uart1", false, nullptr));
    ASSERT_EQ(uart_line_ctrl_get(data_port(), UART_LINE_CTRL_DTR, &dtr), 0);
    EXPECT_EQ(dtr, 0u);

    uint32_t baud = 0;
    ASSERT_EQ(uart_line_ctrl_get(console(), UART_LINE_CTRL_BAUD_RATE, &baud), 0);
    EXPECT_EQ(baud, 115200u);
    // UARTE0 has no modem lines.
    EXPECT_EQ(uart_line_ctrl_get(board_uart(), UART_LINE_CTRL_DTR, &dtr), -Z_ENOSYS);
    EXPECT_FALSE(sim::uart_set_peer_connected("uart0", true, nullptr));
}

// The firmware's shape: the receive interrupt feeds a message queue that the main
// thread sleeps on, while the host delivers from its own thread.
char g_queue_buffer[16];
k_msgq g_queue;
// Set by the firmware once its receiver is in place; the host thread holds its input back until
// then.
std::atomic<bool> g_listening{false};
std::string g_firmware_got;

// Moves bytes from the FIFO to the queue. An interrupt cannot sleep, so the put uses K_NO_WAIT.
void queue_cb(const device* dev, void*) {
    if (!uart_irq_update(dev) || !uart_irq_rx_ready(dev)) return;
    uint8_t c;
    while (uart_fifo_read(dev, &c, 1) == 1) k_msgq_put(&g_queue, &c, K_NO_WAIT);
}

int queue_app() {
    // The queue must exist before receive is enabled, since the callback puts into it. Its 16
    // one-byte slots hold the five-byte message even if the main thread has not read yet.
    k_msgq_init(&g_queue, g_queue_buffer, 1, sizeof g_queue_buffer);
    uart_irq_callback_user_data_set(console(), queue_cb, nullptr);
    uart_irq_rx_enable(console());
    g_listening = true;
    for (int i = 0; i < 5; ++i) {
        char c;
        // With no time limit, the main thread sleeps here until the interrupt puts a byte.
        if (k_msgq_get(&g_queue, &c, K_FOREVER) != 0) return 1;
        g_firmware_got.push_back(c);
    }
    return 0;
}

TEST_F(Uart, ReceiveInterruptWakesAFirmwareThreadOnAQueue) {
    g_listening = false;
    g_firmware_got.clear();
    g_listening = false;
    g_firmware_got.clear();
    std::thread host([] {
        while (!g_listening) std::this_thread::yield();
        send("ping\n");
    });
    EXPECT_EQ(sim::kernel_run(queue_app), 0);
    host.join();
    // The kernel is reset after the join, when the host thread can no longer deliver into it.
    sim::kernel_reset_for_tests();
    EXPECT_EQ(g_firmware_got, "ping\n");
}

TEST_F(Uart, WrongDevicesAndNamesAreRefused) {
    const device* gpio = DEVICE_DT_GET(DT_NODELABEL(gpio0));
    Receiver r;
    EXPECT_EQ(uart_irq_callback_user_data_set(gpio, receive_cb, &r), -Z_ENOSYS);
    uint8_t b;
    EXPECT_EQ(uart_fifo_read(gpio, &b, 1), -Z_ENOSYS);
    // The readiness query answers 0 for a device that is no UART, while the calls above return an
    // error code.
    EXPECT_EQ(uart_irq_rx_ready(gpio), 0);
    std::string error;
    EXPECT_FALSE(sim::uart_peer_send("uart7", &b, 1, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
