// The console over the board's CDC ACM UART: received bytes go through a ring filled by
// the UART's receive interrupt; output is written by polling. Console routing to a
// display and the status bar belong to the console-routing work, which extends this.
#include "supervisor/shared/serial.h"

#include <cstring>

#include <zephyr/device.h>
#include <zephyr/drivers/uart.h>
#include <zephyr/irq.h>

#include "py/runtime.h"
#include "supervisor/port.h"

vstr_t* boot_output = nullptr;
volatile int zv_interrupt_char = -1;

void zv_hal_set_interrupt_char(int c) { zv_interrupt_char = c; }

namespace {

const struct device* const console = DEVICE_DT_GET(DT_NODELABEL(cdc_acm_uart0));

constexpr size_t kRxSize = 256;
uint8_t rx_ring[kRxSize];
volatile size_t rx_head = 0;  // written by the interrupt
volatile size_t rx_tail = 0;  // written by the main thread
bool started = false;

size_t rx_count() { return (rx_head - rx_tail) % (2 * kRxSize); }

void console_irq(const struct device* dev, void*) {
  uart_irq_update(dev);
  while (uart_irq_rx_ready(dev)) {
    if (rx_count() == kRxSize) {
      // Full: the UART holds the rest (and the host waits) until the main thread reads.
      uart_irq_rx_disable(dev);
      break;
    }
    uint8_t c;
    if (uart_fifo_read(dev, &c, 1) != 1) break;
    if (c == zv_interrupt_char) {
      rx_head = rx_tail;  // the unread input goes too
      zv_sched_keyboard_interrupt();
      continue;
    }
    rx_ring[rx_head % kRxSize] = c;
    rx_head = (rx_head + 1) % (2 * kRxSize);
  }
  port_wake_main_task();
}

const char kCutNote[] = "\n(boot output cut: longer than 512 bytes)";

}  // namespace

void serial_early_init(void) {
  if (started) return;
  started = true;
  uart_irq_callback_user_data_set(console, console_irq, nullptr);
  uart_irq_rx_enable(console);
}

void serial_init(void) { serial_early_init(); }

bool serial_connected(void) {
  uint32_t dtr = 0;
  return uart_line_ctrl_get(console, UART_LINE_CTRL_DTR, &dtr) == 0 && dtr != 0;
}

bool serial_bytes_available(void) { return rx_count() > 0; }

char serial_read(void) {
  while (rx_count() == 0) port_idle_until_interrupt();
  // The receive interrupt may empty the ring (interrupt character) between these reads.
  unsigned key = irq_lock();
  if (rx_count() == 0) {
    irq_unlock(key);
    return serial_read();
  }
  char c = static_cast<char>(rx_ring[rx_tail % kRxSize]);
  rx_tail = (rx_tail + 1) % (2 * kRxSize);
  irq_unlock(key);
  uart_irq_rx_enable(console);  // room again
  return c;
}

void serial_write_substring(const char* text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) uart_poll_out(console, static_cast<unsigned char>(text[i]));
}

void serial_write(const char* text) { serial_write_substring(text, static_cast<uint32_t>(std::strlen(text))); }

void serial_capture_strn(const char* text, size_t len) {
  vstr_t* out = boot_output;
  if (out == nullptr) return;
  size_t cap = BOOT_OUTPUT_CAPACITY < out->alloc ? BOOT_OUTPUT_CAPACITY : out->alloc;
  if (out->len + len <= cap) {
    std::memcpy(out->buf + out->len, text, len);
    out->len += len;
    return;
  }
  // Cut so that text, note and its newline fill the capture exactly; then stop capturing.
  constexpr size_t note_len = sizeof(kCutNote) - 1 + 1;
  size_t keep_total = cap > note_len ? cap - note_len : 0;
  if (out->len > keep_total) out->len = keep_total;
  size_t take = keep_total - out->len;
  if (take > len) take = len;
  std::memcpy(out->buf + out->len, text, take);
  out->len += take;
  size_t room = cap - out->len;
  size_t n = sizeof(kCutNote) - 1 < room ? sizeof(kCutNote) - 1 : room;
  std::memcpy(out->buf + out->len, kCutNote, n);
  out->len += n;
  if (out->len < cap) out->buf[out->len++] = '\n';
  boot_output = nullptr;
}

void zv_hal_stdout_tx_strn(const char* text, size_t len) {
  serial_capture_strn(text, len);
  serial_write_substring(text, static_cast<uint32_t>(len));
}

void zv_hal_stdout_tx_str(const char* text) { zv_hal_stdout_tx_strn(text, std::strlen(text)); }

static bool translate_line_ends = true;

void serial_set_line_end_translation(bool on) { translate_line_ends = on; }

void zv_hal_stdout_tx_strn_cooked(const char* text, size_t len) {
  if (!translate_line_ends) {
    zv_hal_stdout_tx_strn(text, len);
    return;
  }
  // Runs without a line end go out in one write each.
  size_t start = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      if (i > start) zv_hal_stdout_tx_strn(text + start, i - start);
      zv_hal_stdout_tx_strn("\r\n", 2);
      start = i + 1;
    }
  }
  if (start < len) zv_hal_stdout_tx_strn(text + start, len - start);
}

// The printer behind zv_plat_print (tracebacks, supervisor messages); tests that capture
// output define their own.
__attribute__((weak)) void plat_print_strn(void*, const char* text, size_t len) {
  zv_hal_stdout_tx_strn_cooked(text, len);
}

void serial_write_compressed(zv_rom_error_text_t message) {
  char buf[256];
  size_t need = decompress_length(message);
  if (need > sizeof(buf)) return;
  decompress(message, buf);
  zv_hal_stdout_tx_strn(buf, need - 1);
}
