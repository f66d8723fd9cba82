// Placeholder start-up until the supervisor's main loop lands: a banner on the console,
// then every received byte echoed back unchanged.
#include <zephyr/device.h>
#include <zephyr/drivers/uart.h>
#include <zephyr/kernel.h>

namespace {

const struct device* const console = DEVICE_DT_GET(DT_NODELABEL(cdc_acm_uart0));
struct k_sem rx_waiting;

void console_irq(const struct device* dev, void*) {
    uart_irq_update(dev);
    if (uart_irq_rx_ready(dev)) {
        // The main loop drains the FIFO; re-enabling rx there re-arms us.
        uart_irq_rx_disable(dev);
        k_sem_give(&rx_waiting);
    }
}

void write_text(const char* s) {
    while (*s) uart_poll_out(console, static_cast<unsigned char>(*s++));
}

}  // namespace

extern "C" int emberlyn_main(void) {
    k_sem_init(&rx_waiting, 0, 1);
    write_text("Emberlyn placeholder firmware: no interpreter yet; console echo\r\n");
    uart_irq_callback_user_data_set(console, console_irq, nullptr);
    for (;;) {
        unsigned char c;
        while (uart_poll_in(console, &c) == 0) uart_poll_out(console, c);
        uart_irq_rx_enable(console);
        k_sem_take(&rx_waiting, K_FOREVER);
    }
}
