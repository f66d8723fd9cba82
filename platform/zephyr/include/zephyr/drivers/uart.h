// UART driver interface: polling and interrupt-driven calls (Zephyr's names).
#pragma once
#include <stdint.h>
#include <zephyr/device.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*uart_irq_callback_user_data_t)(const struct device* dev, void* user_data);

enum uart_line_ctrl {
    UART_LINE_CTRL_BAUD_RATE = 1u << 0,
    UART_LINE_CTRL_RTS = 1u << 1,
    UART_LINE_CTRL_DTR = 1u << 2,
    UART_LINE_CTRL_DCD = 1u << 3,
    UART_LINE_CTRL_DSR = 1u << 4,
};

// Error bits of uart_err_check.
enum uart_rx_stop_reason {
    UART_ERROR_OVERRUN = 1u << 0,
    UART_ERROR_PARITY = 1u << 1,
    UART_ERROR_FRAMING = 1u << 2,
    UART_BREAK = 1u << 3,
};

// Polling: uart_poll_in answers 0 with a byte, -1 when none is waiting.
int uart_poll_in(const struct device* dev, unsigned char* p_char);
void uart_poll_out(const struct device* dev, unsigned char out_char);

// Interrupt-driven. The callback runs as an interrupt handler: when received bytes wait
// (with rx enabled) and when the transmitter can take bytes (with tx enabled; it fires
// when enabled and again after each fill). Inside it, uart_irq_update() must be called
// first, then uart_irq_rx_ready()/uart_irq_tx_ready() and the fifo calls.
int uart_irq_callback_user_data_set(const struct device* dev, uart_irq_callback_user_data_t cb,
                                    void* user_data);
int uart_irq_callback_set(const struct device* dev, uart_irq_callback_user_data_t cb);
void uart_irq_rx_enable(const struct device* dev);
void uart_irq_rx_disable(const struct device* dev);
void uart_irq_tx_enable(const struct device* dev);
void uart_irq_tx_disable(const struct device* dev);
int uart_irq_update(const struct device* dev);
int uart_irq_rx_ready(const struct device* dev);
int uart_irq_tx_ready(const struct device* dev);
int uart_irq_tx_complete(const struct device* dev);
int uart_irq_is_pending(const struct device* dev);
// Bytes moved (0..size), or a negative errno.
int uart_fifo_read(const struct device* dev, uint8_t* rx_data, const int size);
int uart_fifo_fill(const struct device* dev, const uint8_t* tx_data, int size);

// Errors since the last check (UART_ERROR_OVERRUN: received bytes were lost).
int uart_err_check(const struct device* dev);
// DTR on the USB console reflects whether a terminal is attached on the host side.
int uart_line_ctrl_get(const struct device* dev, uint32_t ctrl, uint32_t* val);
int uart_line_ctrl_set(const struct device* dev, uint32_t ctrl, uint32_t val);

#ifdef __cplusplus
}
#endif
