// The console link between the chip and the host computer (the USB serial console on
// the real board). The UART model owns the device side; the host process the other end.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim {

// Device -> host. Never blocks for ever when nobody reads (output is dropped instead).
void console_host_write(const uint8_t* data, size_t len);
// True while a terminal is attached on the host side (DTR on the real board).
bool console_host_connected();

// Host -> device: hands bytes to the console UART model; returns once the firmware's
// receive callback has run for all of them.
void console_device_receive(const uint8_t* data, size_t len);

}  // namespace sim
