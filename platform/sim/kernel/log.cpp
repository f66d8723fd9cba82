// The board log: printk and LOG_* lines go to stderr or the host's log file.
#include "core.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <zephyr/logging/log.h>
#include <zephyr/sys/reboot.h>

#include <sim/board.h>
#include <sim/log.h>

namespace {

// m is held for a whole log_write, so text passed in one call is not mixed with that of other
// threads and log_open cannot close fd under a writer. Until log_open succeeds, fd is 2, stderr.
struct LogState {
    std::mutex m;
    int fd = 2;
};

// Allocated once and never destroyed, so a thread that still logs during process exit finds a live
// mutex.
LogState& log_state() {
    static auto* s = new LogState;
    return *s;
}

// Tries a 256-byte stack buffer first: 255 characters still fit, 256 take the second pass into a
// string of the exact size. The first pass runs on a copy because vsnprintf uses up its va_list
// and ap is needed again. A format error gives an empty string.
std::string vformat(const char* fmt, va_list ap) {
    char buf[256];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    // One byte more than the text for the terminator vsnprintf writes; the resize drops it again.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

const char* level_name(int level) {
    switch (level) {
    case LOG_LEVEL_ERR: return "err";
    case LOG_LEVEL_WRN: return "wrn";
    case LOG_LEVEL_INF: return "inf";
    default: return "dbg";
    }
}

// "[hh:mm:ss.mmm,uuu] <lvl> module: " on the board clock (reading it costs nothing).
std::string prefix(int level, const char* module) {
    uint64_t us = k_ticks_to_us_floor64(sim::kernel::ticks_now(sim::kernel::core()));
    char buf[96];
    // For example, 3723004005 us prints as 01:02:03.004,005. Hours have no modulo, so they run on
    // past 24.
    std::snprintf(buf, sizeof buf, "[%02u:%02u:%02u.%03u,%03u] <%s> %s: ",
                  static_cast<unsigned>(us / 3600000000u), static_cast<unsigned>(us / 60000000u % 60),
                  static_cast<unsigned>(us / 1000000u % 60), static_cast<unsigned>(us / 1000u % 1000),
                  static_cast<unsigned>(us % 1000), level_name(level), module);
    return buf;
}

}  // namespace

namespace sim {

bool log_open(const std::string& path, std::string* error) {
    // Opened before the state is touched, so a failure leaves the current log in use. O_APPEND
    // keeps what the file already holds.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    LogState& s = log_state();
    std::lock_guard<std::mutex> l(s.m);
    // Descriptor 2 belongs to the process as stderr and is left open; only a file from an earlier
    // log_open is closed.
    if (s.fd != 2) ::close(s.fd);
    s.fd = fd;
    return true;
}

// write may take only part of the data, so the loop goes on from where it stopped, and a signal
// (EINTR) just repeats the call.
void log_write(const char* data, size_t len) {
    LogState& s = log_state();
    std::lock_guard<std::mutex> l(s.m);
    while (len > 0) {
        ssize_t n = ::write(s.fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a log that cannot be written must not stop the board
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace sim

extern "C" {

// Adds no prefix or newline, so a line built from several calls can have other threads' output
// between its pieces.
void vprintk(const char* fmt, va_list ap) {
    std::string s = vformat(fmt, ap);
    sim::log_write(s.data(), s.size());
}

void printk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintk(fmt, ap);
    va_end(ap);
}

void z_log_printf(int level, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The line is joined first and written in one call, which keeps it whole among parallel
    // threads.
    std::string line = prefix(level, module) + vformat(fmt, ap) + "\n";
    va_end(ap);
    sim::log_write(line.data(), line.size());
}

// The header and every row go out in a single log_write, so the dump stays together. With len 0
// only the header appears, and a null what leaves just the prefix.
void z_log_hexdump(int level, const char* module, const void* data, size_t len, const char* what) {
    std::string out = prefix(level, module) + (what != nullptr ? what : "") + "\n";
    auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; i += 16) {
        char line[80];
        int n = std::snprintf(line, sizeof line, "                                ");
        for (size_t j = i; j < len && j < i + 16; ++j) n += std::snprintf(line + n, sizeof line - n, "%02x ", p[j]);
        out.append(line, static_cast<size_t>(n)).append("\n");
    }
    sim::log_write(out.data(), out.size());
}

void sys_reboot(int type) {
    (void)type;  // warm and cold are the same on this board: all RAM state goes
    sim::board_reset();
}

}  // extern "C"
