// The chip as a whole (board.h) and the device side of the console link (console.h).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link.h"
#include "sim/board.h"
#include "sim/console.h"

namespace sim {

BoardConfig& board_config() {
    static BoardConfig config;
    return config;
}

[[noreturn]] void board_reset() {
    // Nothing in RAM survives; the log is the only thing worth keeping.
    std::fflush(nullptr);
    _exit(link::kExitReset);
}

[[noreturn]] void board_power_cut() {
    // As if unplugged: no flushing; flash writes already reached the file.
    _exit(link::kExitPowerCut);
}

namespace link {

namespace {
std::atomic<int> g_mode{int(Mode::None)};
std::atomic<int> g_console_fd{-1};
std::atomic<bool> g_connected{false};

// A reader that stopped reading must not stall the firmware for ever.
constexpr int kSendTimeoutMs = 1000;

bool write_all(int fd, const uint8_t* data, size_t len) {
    while (len) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= size_t(n);
    }
    return true;
}
}  // namespace

void set_chip(int console_fd, bool connected) {
    g_console_fd = console_fd;
    g_connected = connected;
    g_mode = int(Mode::Chip);
}

void set_direct() {
    g_connected = true;
    g_mode = int(Mode::Direct);
}

void set_connected(bool connected) { g_connected = connected; }

Mode mode() { return Mode(g_mode.load()); }

bool send_packet(char tag, const void* data, size_t len) {
    int fd = g_console_fd;
    if (fd < 0 || len + 1 > kMaxPacket) return false;
    uint8_t buf[kMaxPacket];
    buf[0] = uint8_t(tag);
    if (len) std::memcpy(buf + 1, data, len);
    for (;;) {
        ssize_t n = ::send(fd, buf, len + 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, kSendTimeoutMs);
        if (r == 0) return false;   // dropped: the host is not draining
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace link

void console_host_write(const uint8_t* data, size_t len) {
    switch (link::mode()) {
    case link::Mode::Direct:
        link::write_all(STDOUT_FILENO, data, len);
        break;
    case link::Mode::Chip:
        while (len) {
            size_t n = len < link::kMaxPacket - 1 ? len : link::kMaxPacket - 1;
            if (!link::send_packet('D', data, n)) break;
            data += n;
            len -= n;
        }
        break;
    case link::Mode::None:
        break;   // no host attached (unit tests): the output goes nowhere
    }
}

bool console_host_connected() { return link::g_connected; }

}  // namespace sim
