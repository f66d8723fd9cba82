// Outside access to the UARTs other than the console, for the bench and tests: the board
// UART ("uart0") and the USB data port ("cdc_acm_uart1"), named by node label.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Bytes arriving at the device; returns once the firmware's receive callback has had
// the chance to take them (kept in the receive FIFO without one, up to its size).
bool uart_peer_send(const std::string& uart, const uint8_t* data, size_t len, std::string* error);
// What the device transmitted since the last call (not looped back).
std::vector<uint8_t> uart_peer_take(const std::string& uart);
// Loopback: what the device transmits comes straight back as received bytes (TX wired to RX).
bool uart_set_loopback(const std::string& uart, bool on, std::string* error);
// The host side of the data port opened (DTR) or closed.
bool uart_set_peer_connected(const std::string& uart, bool connected, std::string* error);

}  // namespace sim
