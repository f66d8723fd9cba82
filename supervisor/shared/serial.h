// The serial console (the board's USB CDC ACM port) and the capture of boot.py's output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py/messages.h"
#include "py/vstr.h"

// Capacity of the boot.py capture; the capture never holds more.
constexpr size_t BOOT_OUTPUT_CAPACITY = 512;

// While set, console writes through zv_hal_stdout_tx_* and serial_write_compressed
// are also appended here (at most its capacity; a cut capture ends with a note).
extern vstr_t* boot_output;

// The byte that raises KeyboardInterrupt in running code (-1: none). Compared with every
// byte the console receives; a match discards the unread input and is never queued.
extern volatile int zv_interrupt_char;
void zv_hal_set_interrupt_char(int c);

void serial_early_init(void);
void serial_init(void);
bool serial_connected(void);       // a terminal is attached
bool serial_bytes_available(void);
char serial_read(void);            // waits for a byte
// Straight to the console, never captured.
void serial_write(const char* text);
void serial_write_substring(const char* text, uint32_t length);
// Console writes that boot.py's capture sees.
void serial_write_compressed(zv_rom_error_text_t message);
void zv_hal_stdout_tx_str(const char* text);
void zv_hal_stdout_tx_strn(const char* text, size_t len);
// As above, with every LF not preceded by CR sent as CR LF (what print and tracebacks use).
void zv_hal_stdout_tx_strn_cooked(const char* text, size_t len);
// Direct runs print to the host's stdout as CPython does: plain LF line ends.
void serial_set_line_end_translation(bool on);
// Appends to the capture (when one is active) only.
void serial_capture_strn(const char* text, size_t len);
