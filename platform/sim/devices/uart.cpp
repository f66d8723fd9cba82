// The UART models: the USB CDC ACM console and data ports as the firmware sees them
// (UART devices), and the board UART UARTE0. Received bytes wait in a bounded receive
// FIFO; the interrupt callback runs as an emulated interrupt on the thread that caused
// it (the host thread delivering bytes, or the firmware enabling an interrupt).
#include "device_classes.h"
#include <zephyr/sys/errno_values.h>

#include <zephyr/drivers/uart.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sim/console.h>
#include <sim/irq.h>
#include <sim/uart.h>

using sim::devices::kUartClass;

namespace {

enum class Link { Console, Peer };

struct Uart {
    Uart(const char* l, Link k, bool lines, size_t capacity)
        : label(l), link(k), line_ctrl(lines), rx_capacity(capacity) {}
    const char* label;
    Link link;
    bool line_ctrl;                 // CDC ACM ports have modem lines; UARTE0 has none
    size_t rx_capacity;
    std::mutex mutex;
    std::condition_variable rx_space;  // the firmware took bytes out of the FIFO
    std::deque<uint8_t> rx;
    uint64_t rx_taken = 0;          // bytes handed out by uart_fifo_read / uart_poll_in
    uint64_t rx_dropped = 0;        // overrun: arrived while the FIFO was full
    uart_irq_callback_user_data_t callback = nullptr;
    void* user_data = nullptr;
    bool rx_enabled = false;
    bool tx_enabled = false;
    bool tx_due = false;            // the transmitter-ready interrupt is owed
    bool in_callback = false;       // guarded by the interrupt lock
    bool loopback = false;
    bool peer_connected = false;
    uint32_t baud = 115200;
    std::vector<uint8_t> tx_out;    // transmitted bytes for the peer, bounded
};

constexpr size_t kPeerOutLimit = 1u << 20;
// How long a USB host keeps retrying a full receive FIFO before the bytes are lost.
constexpr auto kFlowControlPatience = std::chrono::seconds(2);

Uart g_console{"cdc_acm_uart0", Link::Console, true, 64 * 1024};
Uart g_data{"cdc_acm_uart1", Link::Peer, true, 64 * 1024};
Uart g_uart0{"uart0", Link::Peer, false, 4096};

device_state g_ready{0, true};

Uart* uart_of(const device* dev) {
    if (!sim::devices::is_a(dev, kUartClass)) return nullptr;
    return static_cast<Uart*>(dev->data);
}

const device* device_of(const Uart* u);

// Appends what fits; the rest is an overrun. Lock held.
size_t push_rx(Uart& u, const uint8_t* data, size_t len) {
    const size_t room = u.rx_capacity - u.rx.size();
    const size_t n = len < room ? len : room;
    u.rx.insert(u.rx.end(), data, data + n);
    u.rx_dropped += len - n;
    return n;
}

// Runs the interrupt callback for as long as it has something to do and makes progress.
// A callback that leaves bytes unread or keeps tx enabled without filling is not called
// again until something new happens, so a careless driver cannot live-lock the board.
void service(Uart& u) {
    sim::IsrScope isr;
    const device* dev = device_of(&u);
    {
        std::lock_guard lock(u.mutex);
        // The interrupt is already being served on this thread; that loop picks it up.
        if (u.in_callback) return;
        u.in_callback = true;
    }
    for (;;) {
        uart_irq_callback_user_data_t cb;
        void* user_data;
        uint64_t taken_before;
        {
            std::lock_guard lock(u.mutex);
            const bool rx_due = u.rx_enabled && !u.rx.empty();
            const bool tx_due = u.tx_enabled && u.tx_due;
            if (u.callback == nullptr || (!rx_due && !tx_due)) {
                u.in_callback = false;
                return;
            }
            u.tx_due = false;
            cb = u.callback;
            user_data = u.user_data;
            taken_before = u.rx_taken;
        }
        cb(dev, user_data);
        {
            std::lock_guard lock(u.mutex);
            const bool progress = u.rx_taken != taken_before || (u.tx_enabled && u.tx_due);
            if (!progress) {
                u.in_callback = false;
                return;
            }
        }
    }
}

// Bytes from the device's transmitter.
void transmit(Uart& u, const uint8_t* data, size_t len) {
    if (len == 0) return;
    if (u.link == Link::Console) {
        sim::console_host_write(data, len);
        return;
    }
    bool looped;
    {
        std::lock_guard lock(u.mutex);
        looped = u.loopback;
        if (looped) {
            push_rx(u, data, len);
        } else {
            u.tx_out.insert(u.tx_out.end(), data, data + len);
            if (u.tx_out.size() > kPeerOutLimit) {
                u.tx_out.erase(u.tx_out.begin(), u.tx_out.end() - kPeerOutLimit);
            }
        }
    }
    if (looped) service(u);
}

// Host -> device delivery, in FIFO-sized pieces so long inputs are not cut short
// while a callback keeps taking them.
void deliver(Uart& u, const uint8_t* data, size_t len) {
    while (len > 0) {
        size_t n;
        {
            std::unique_lock lock(u.mutex);
            // USB ports have flow control: the host waits while the FIFO is full (the
            // device NAKs). A board UART has none, and neither has a stuck firmware.
            if (u.line_ctrl && u.rx.size() == u.rx_capacity) {
                u.rx_space.wait_for(lock, kFlowControlPatience,
                                    [&] { return u.rx.size() < u.rx_capacity; });
            }
            const size_t room = u.rx_capacity - u.rx.size();
            n = len < room ? len : room;
            if (n == 0) {
                // Nobody is draining the FIFO: the rest overruns.
                u.rx_dropped += len;
                return;
            }
            u.rx.insert(u.rx.end(), data, data + n);
        }
        data += n;
        len -= n;
        service(u);
    }
}

Uart* uart_by_label(const std::string& label, std::string* error) {
    if (label == "uart0") return &g_uart0;
    if (label == "cdc_acm_uart1") return &g_data;
    if (error) *error = "no such UART: " + label + " (uart0, cdc_acm_uart1)";
    return nullptr;
}

}  // namespace

extern "C" const struct device sim_device_DT_N_uart0 = {"uart@8000", nullptr, &kUartClass, &g_ready, &g_uart0};
extern "C" const struct device sim_device_DT_N_cdc_acm_uart0 = {"cdc_acm_uart0", nullptr, &kUartClass, &g_ready,
                                                                &g_console};
extern "C" const struct device sim_device_DT_N_cdc_acm_uart1 = {"cdc_acm_uart1", nullptr, &kUartClass, &g_ready,
                                                                &g_data};

namespace {
const device* device_of(const Uart* u) {
    if (u == &g_console) return &sim_device_DT_N_cdc_acm_uart0;
    if (u == &g_data) return &sim_device_DT_N_cdc_acm_uart1;
    return &sim_device_DT_N_uart0;
}
}  // namespace

extern "C" int uart_poll_in(const struct device* dev, unsigned char* p_char) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return -Z_ENODEV;
    std::lock_guard lock(u->mutex);
    if (u->rx.empty()) return -1;
    *p_char = u->rx.front();
    u->rx.pop_front();
    ++u->rx_taken;
    u->rx_space.notify_all();
    return 0;
}

extern "C" void uart_poll_out(const struct device* dev, unsigned char out_char) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return;
    transmit(*u, &out_char, 1);
}

extern "C" int uart_irq_callback_user_data_set(const struct device* dev, uart_irq_callback_user_data_t cb,
                                               void* user_data) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return -Z_ENOSYS;
    {
        std::lock_guard lock(u->mutex);
        u->callback = cb;
        u->user_data = user_data;
    }
    service(*u);
    return 0;
}

extern "C" int uart_irq_callback_set(const struct device* dev, uart_irq_callback_user_data_t cb) {
    return uart_irq_callback_user_data_set(dev, cb, nullptr);
}

extern "C" void uart_irq_rx_enable(const struct device* dev) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return;
    {
        std::lock_guard lock(u->mutex);
        u->rx_enabled = true;
    }
    service(*u);
}

extern "C" void uart_irq_rx_disable(const struct device* dev) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return;
    std::lock_guard lock(u->mutex);
    u->rx_enabled = false;
}

extern "C" void uart_irq_tx_enable(const struct device* dev) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return;
    {
        std::lock_guard lock(u->mutex);
        u->tx_enabled = true;
        u->tx_due = true;
    }
    service(*u);
}

extern "C" void uart_irq_tx_disable(const struct device* dev) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return;
    std::lock_guard lock(u->mutex);
    u->tx_enabled = false;
    u->tx_due = false;
}

extern "C" int uart_irq_update(const struct device* dev) { return uart_of(dev) != nullptr ? 1 : 0; }

extern "C" int uart_irq_rx_ready(const struct device* dev) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return 0;
    std::lock_guard lock(u->mutex);
    return u->rx.empty() ? 0 : 1;
}

// The transmitter takes bytes at once, so it is ready whenever its interrupt is on.
extern "C" int uart_irq_tx_ready(const struct device* dev) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return 0;
    std::lock_guard lock(u->mutex);
    return u->tx_enabled ? 1 : 0;
}

extern "C" int uart_irq_tx_complete(const struct device* dev) { return uart_of(dev) != nullptr ? 1 : 0; }

extern "C" int uart_irq_is_pending(const struct device* dev) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return 0;
    std::lock_guard lock(u->mutex);
    return ((u->rx_enabled && !u->rx.empty()) || u->tx_enabled) ? 1 : 0;
}

extern "C" int uart_fifo_read(const struct device* dev, uint8_t* rx_data, const int size) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return -Z_ENOSYS;
    if (size <= 0) return 0;
    std::lock_guard lock(u->mutex);
    int n = 0;
    while (n < size && !u->rx.empty()) {
        rx_data[n++] = u->rx.front();
        u->rx.pop_front();
    }
    u->rx_taken += static_cast<uint64_t>(n);
    if (n > 0) u->rx_space.notify_all();
    return n;
}

extern "C" int uart_fifo_fill(const struct device* dev, const uint8_t* tx_data, int size) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return -Z_ENOSYS;
    if (size <= 0) return 0;
    transmit(*u, tx_data, static_cast<size_t>(size));
    {
        std::lock_guard lock(u->mutex);
        // The bytes are gone at once: the transmitter is ready again.
        if (u->tx_enabled) u->tx_due = true;
    }
    // Outside the callback the owed interrupt must be delivered now; inside it the
    // running service loop sees tx_due.
    service(*u);
    return size;
}

extern "C" int uart_err_check(const struct device* dev) {
    Uart* u = uart_of(dev);
    if (u == nullptr) return -Z_ENOSYS;
    std::lock_guard lock(u->mutex);
    // An overrun is reported once, like the hardware's sticky error bit being read.
    const bool overrun = u->rx_dropped != 0;
    u->rx_dropped = 0;
    return overrun ? UART_ERROR_OVERRUN : 0;
}

extern "C" int uart_line_ctrl_get(const struct device* dev, uint32_t ctrl, uint32_t* val) {
    Uart* u = uart_of(dev);
    if (u == nullptr || !u->line_ctrl) return -Z_ENOSYS;
    switch (ctrl) {
    case UART_LINE_CTRL_BAUD_RATE: {
        std::lock_guard lock(u->mutex);
        *val = u->baud;
        return 0;
    }
    case UART_LINE_CTRL_DTR:
        if (u->link == Link::Console) {
            *val = sim::console_host_connected() ? 1 : 0;
        } else {
            std::lock_guard lock(u->mutex);
            *val = u->peer_connected ? 1 : 0;
        }
        return 0;
    default:
        return -Z_ENOTSUP;
    }
}

extern "C" int uart_line_ctrl_set(const struct device* dev, uint32_t ctrl, uint32_t val) {
    Uart* u = uart_of(dev);
    if (u == nullptr || !u->line_ctrl) return -Z_ENOSYS;
    switch (ctrl) {
    case UART_LINE_CTRL_BAUD_RATE: {
        std::lock_guard lock(u->mutex);
        u->baud = val;
        return 0;
    }
    case UART_LINE_CTRL_DCD:
    case UART_LINE_CTRL_DSR:
        return 0;  // signalled to the host; nobody on this side looks at them
    default:
        return -Z_ENOTSUP;
    }
}

namespace sim {

void console_device_receive(const uint8_t* data, size_t len) { deliver(g_console, data, len); }

bool uart_peer_send(const std::string& uart, const uint8_t* data, size_t len, std::string* error) {
    Uart* u = uart_by_label(uart, error);
    if (u == nullptr) return false;
    deliver(*u, data, len);
    return true;
}

std::vector<uint8_t> uart_peer_take(const std::string& uart) {
    Uart* u = uart_by_label(uart, nullptr);
    if (u == nullptr) return {};
    std::lock_guard lock(u->mutex);
    std::vector<uint8_t> out;
    out.swap(u->tx_out);
    return out;
}

bool uart_set_loopback(const std::string& uart, bool on, std::string* error) {
    Uart* u = uart_by_label(uart, error);
    if (u == nullptr) return false;
    std::lock_guard lock(u->mutex);
    u->loopback = on;
    return true;
}

bool uart_set_peer_connected(const std::string& uart, bool connected, std::string* error) {
    Uart* u = uart_by_label(uart, error);
    if (u == nullptr) return false;
    if (!u->line_ctrl) {
        if (error) *error = uart + " has no modem lines";
        return false;
    }
    std::lock_guard lock(u->mutex);
    u->peer_connected = connected;
    return true;
}

}  // namespace sim
