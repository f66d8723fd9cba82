// The link between the host process and the chip process it forks.
//
// Console channel (SOCK_SEQPACKET, one tagged packet per message):
//   host -> chip  'D' bytes   console input for the UART model
//                 'C' '0'|'1' a terminal detached / attached
//   chip -> host  'D' bytes   console output
//                 'R'         the kernel is up and the firmware's main is starting
//                 'H' text    the firmware's main returned (the chip halts)
//                 'E' text    the chip could not start (the host reports it)
// Bench channel (SOCK_STREAM): one JSON request per line from the host, one JSON reply
// per line from the chip, in order.
#pragma once
#include <cstddef>

namespace sim::link {

// How the chip process ends, as its exit status.
constexpr int kExitReset = 0xb0;
constexpr int kExitPowerCut = 0xb1;
constexpr int kExitFailed = 0xb2;

constexpr size_t kMaxPacket = 4096;

enum class Mode { None, Chip, Direct };

// Console output goes to the host over fd (chip process).
void set_chip(int console_fd, bool connected);
// Console output goes to this process's stdout (direct-run mode).
void set_direct();
void set_connected(bool connected);
Mode mode();

// Sends one tagged packet to the host; false when it could not be delivered in time.
bool send_packet(char tag, const void* data, size_t len);

}  // namespace sim::link
