/*
 * Runs the simulated board as a process tied to the host process that started it. chip_main
 * prepares the link, flash and clock, starts detached threads for the sockets, and then runs the
 * kernel with the firmware on the calling thread. Bench requests arrive as lines of JSON:
 * bench_service parses them, chip_bench_op carries them out on the simulator, and the reply goes
 * back as one line. The console thread passes input on to the console device. When the console or
 * bench socket closes, the whole process exits.
 */
#include "chip.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "base64.h"
#include "link.h"
#include "nbd.h"
#include "sim/app.h"
#include "sim/board.h"
#include "sim/console.h"
#include "sim/faults.h"
#include "sim/flash.h"
#include "sim/gpio.h"
#include "sim/kernel.h"
#include "sim/uart.h"

namespace sim {

namespace {

json::Value error_reply(const std::string& why) {
    json::Value r = json::Value::object();
    r.set("ok", false);
    r.set("error", why);
    return r;
}

json::Value ok_reply() {
    json::Value r = json::Value::object();
    r.set("ok", true);
    return r;
}

// A missing key and a wrong type give the same message, such as "ms" must be an integer. The
// output is written on success alone. get_string works the same way.
bool get_int(const json::Value& req, const char* key, int64_t* out, std::string* error) {
    const json::Value* v = req.find(key);
    if (!v || !v->is_int()) {
        *error = std::string("\"") + key + "\" must be an integer";
        return false;
    }
    *out = v->as_int();
    return true;
}

bool get_string(const json::Value& req, const char* key, std::string* out, std::string* error) {
    const json::Value* v = req.find(key);
    if (!v || !v->is_string()) {
        *error = std::string("\"") + key + "\" must be a string";
        return false;
    }
    *out = v->as_string();
    return true;
}

// Multiplies before dividing, so that ticks short of a whole second still count; the result is
// rounded down to the millisecond.
uint64_t ticks_to_ms(uint64_t ticks) { return ticks * 1000 / kTicksPerSecond; }

}  // namespace

// The reset operation is not in this list, although chip_bench_op acts on it: it ends the process
// without a reply from here.
bool chip_bench_op_known(const std::string& op) {
    static const char* const kOps[] = {"time", "advance", "release", "console_send", "gpio_log",
                                       "gpio_set", "gpio_get", "flash_fault", "flash_stats",
                                       "malloc_fail", "uart_send", "uart_read", "uart_loopback",
                                       "uart_connect"};
    for (const char* k : kOps)
        if (op == k) return true;
    return false;
}

json::Value chip_bench_op(const json::Value& req) {
    std::string op, err;
    if (!get_string(req, "op", &op, &err)) return error_reply(err);

    if (op == "time") {
        uint64_t ticks = clock_ticks();
        json::Value r = ok_reply();
        r.set("ms", ticks_to_ms(ticks));
        r.set("ticks", ticks);
        return r;
    }
    if (op == "advance") {
        int64_t ms;
        if (!get_int(req, "ms", &ms, &err)) return error_reply(err);
        // Checked before the cast to uint64_t, which would turn -1 into an enormous advance.
        if (ms < 0) return error_reply("\"ms\" must not be negative");
        if (!clock_advance(uint64_t(ms), &err)) return error_reply(err.empty() ? "advance failed" : err);
        uint64_t ticks = clock_ticks();
        json::Value r = ok_reply();
        r.set("ms", ticks_to_ms(ticks));
        r.set("ticks", ticks);
        return r;
    }
    if (op == "reset") board_reset();   // the host starts a fresh chip and replies
    if (op == "release") {
        clock_release();
        return ok_reply();
    }
    if (op == "console_send") {
        std::string text, bytes;
        if (!get_string(req, "data", &text, &err)) return error_reply(err);
        if (!base64_decode(text, &bytes)) return error_reply("\"data\" is not valid base64");
        console_device_receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        json::Value r = ok_reply();
        // Counts decoded bytes, not characters: a "data" of TQ== gives 1.
        r.set("sent", int64_t(bytes.size()));
        return r;
    }
    if (op == "gpio_log") {
        json::Value log = json::Value::array();
        for (const auto& c : gpio_log()) {
            json::Value e = json::Value::object();
            e.set("ticks", c.ticks);
            e.set("t_ms", ticks_to_ms(c.ticks));
            e.set("pin", c.pin);
            e.set("level", c.level);
            log.push(std::move(e));
        }
        json::Value r = ok_reply();
        r.set("log", std::move(log));
        return r;
    }
    if (op == "gpio_set") {
        std::string pin;
        int64_t level;
        if (!get_string(req, "pin", &pin, &err)) return error_reply(err);
        const json::Value* lv = req.find("level");
        // A boolean is taken as well as the integers 0 and 1.
        if (lv && lv->is_bool()) level = lv->as_bool() ? 1 : 0;
        else if (!get_int(req, "level", &level, &err)) return error_reply(err);
        if (level != 0 && level != 1) return error_reply("\"level\" must be 0 or 1");
        if (!gpio_drive(pin, int(level), &err)) return error_reply(err.empty() ? "gpio_set failed" : err);
        return ok_reply();
    }
    if (op == "gpio_get") {
        std::string pin;
        if (!get_string(req, "pin", &pin, &err)) return error_reply(err);
        int level = gpio_level(pin, &err);
        if (level < 0) return error_reply(err.empty() ? "gpio_get failed" : err);
        json::Value r = ok_reply();
        r.set("level", level);
        return r;
    }
    if (op == "flash_fault") {
        std::string kind;
        if (!get_string(req, "kind", &kind, &err)) return error_reply(err);
        FlashFaultKind k;
        if (kind == "none") k = FlashFaultKind::None;
        else if (kind == "fail") k = FlashFaultKind::Fail;
        else if (kind == "power_cut") k = FlashFaultKind::PowerCut;
        else return error_reply("\"kind\" must be \"fail\", \"power_cut\" or \"none\"");
        // The operation number is "at": "op" already names the request.
        int64_t n = 0;
        // A "none" request needs no "at" and passes 0; the other kinds must name an operation,
        // counted from 1.
        if (k != FlashFaultKind::None) {
            if (!get_int(req, "at", &n, &err)) return error_reply(err);
            if (n < 1) return error_reply("\"at\" counts from 1");
        }
        flash_fault(k, uint64_t(n));
        return ok_reply();
    }
    if (op == "flash_stats") {
        // Counts of 0, 3, 0 and 5 give a total of 8, a max of 5 and 2 pages. Pages without erases
        // are left out of per_page, so its entries carry their index: [1,3] and [3,5].
        auto counts = flash_erase_counts();
        uint64_t total = 0, max = 0, pages_erased = 0;
        json::Value per_page = json::Value::array();
        for (size_t i = 0; i < counts.size(); ++i) {
            total += counts[i];
            if (counts[i] > max) max = counts[i];
            if (counts[i]) {
                ++pages_erased;
                json::Value pair = json::Value::array();
                pair.push(int64_t(i));
                pair.push(int64_t(counts[i]));
                per_page.push(std::move(pair));
            }
        }
        json::Value erase = json::Value::object();
        erase.set("total", total);
        erase.set("max", max);
        erase.set("pages", pages_erased);
        json::Value r = ok_reply();
        r.set("operations", flash_operation_count());
        r.set("nor_violations", flash_nor_violations());
        r.set("erase", std::move(erase));
        const json::Value* detail = req.find("pages");
        // The per-page list is sent on request; a "pages" that is missing or not a boolean counts
        // as false.
        if (detail && detail->is_bool() && detail->as_bool()) r.set("erase_counts", std::move(per_page));
        return r;
    }
    if (op == "malloc_fail") {
        int64_t n;
        if (!get_int(req, "count", &n, &err)) return error_reply(err);
        malloc_fail(n < 0 ? -1 : int(n));
        return ok_reply();
    }
    // These four share the "uart" parameter, so it is checked once here. Loopback and connect also
    // share the code at the end, where just the name of their boolean differs.
    if (op == "uart_send" || op == "uart_read" || op == "uart_loopback" || op == "uart_connect") {
        std::string uart;
        if (!get_string(req, "uart", &uart, &err)) return error_reply(err);
        if (op == "uart_send") {
            std::string text, bytes;
            if (!get_string(req, "data", &text, &err)) return error_reply(err);
            if (!base64_decode(text, &bytes)) return error_reply("\"data\" is not valid base64");
            if (!uart_peer_send(uart, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &err))
                return error_reply(err);
            return ok_reply();
        }
        if (op == "uart_read") {
            // An unknown UART is an error, not "no data".
            if (uart != "uart0" && uart != "cdc_acm_uart1")
                return error_reply("no such UART: " + uart + " (uart0, cdc_acm_uart1)");
            auto bytes = uart_peer_take(uart);
            json::Value r = ok_reply();
            // Encoded because the received bytes need not form valid JSON text.
            r.set("data", base64_encode(std::string(bytes.begin(), bytes.end())));
            return r;
        }
        const json::Value* on = req.find(op == "uart_loopback" ? "on" : "connected");
        if (!on || !on->is_bool())
            return error_reply(op == "uart_loopback" ? "\"on\" must be true or false"
                                                     : "\"connected\" must be true or false");
        bool ok = op == "uart_loopback" ? uart_set_loopback(uart, on->as_bool(), &err)
                                        : uart_set_peer_connected(uart, on->as_bool(), &err);
        if (!ok) return error_reply(err);
        return ok_reply();
    }
    return error_reply("unknown op \"" + op + "\"");
}

namespace {

// The first byte is a tag: D brings console input, passed on without the tag, and C sets the
// connected state, true if the next byte is the character 1. Other tags, and packets with nothing
// after the tag, are ignored.
void console_service(int fd) {
    uint8_t buf[link::kMaxPacket];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // _exit ends the process at once; exit would run static destructors while the kernel and
        // the other threads may still use those objects.
        if (n <= 0) _exit(link::kExitFailed);   // the host is gone
        if (buf[0] == 'D' && n > 1) console_device_receive(buf + 1, size_t(n - 1));
        else if (buf[0] == 'C' && n > 1) link::set_connected(buf[1] == '1');
    }
}

// send may take just part of the line, so the rest is offered again until none is left. False
// means the connection has failed.
bool write_line(int fd, const std::string& line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left) {
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

void bench_service(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
        size_t nl;
        // Complete lines are answered in order before more is read. If a read ends in the middle
        // of a second line, the first gets its reply and the half line stays in the buffer until
        // its newline arrives.
        while ((nl = in.find('\n')) != std::string::npos) {
            std::string line = in.substr(0, nl);
            in.erase(0, nl + 1);
            json::Value req, reply;
            std::string err;
            if (!json::parse(line, &req, &err) || !req.is_object()) reply = error_reply("bad request: " + err);
            else reply = chip_bench_op(req);
            if (!write_line(fd, reply.dump() + "\n")) _exit(link::kExitFailed);
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(link::kExitFailed);
        in.append(buf, size_t(n));
    }
}

// The firmware's main, entered once the kernel is up: tell the host the chip is ready.
int chip_app_entry() {
    link::send_packet('R', nullptr, 0);
    return zephyr_app_main();
}

}  // namespace

// Must be called in a child process of the host, since the parent is what it watches.
[[noreturn]] void chip_main(const ChipSetup& setup) {
    // The chip never outlives its host.
    pid_t host = getppid();
    // The signal covers a parent that dies after this call. One that died just before it is caught
    // by asking again: an orphan gets a new parent, so the number differs.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != host) _exit(link::kExitFailed);
    signal(SIGINT, SIG_IGN);   // the host decides when the board stops
    // A write to a closed socket then returns an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    // send_packet refuses to send without a console descriptor, so this has to come before the
    // first possible report, the E packet below.
    link::set_chip(setup.console_fd, setup.connected);
    BoardConfig& cfg = board_config();
    std::string err;
    if (!flash_open(cfg.flash_path, &err)) {
        std::string msg = "cannot open flash '" + cfg.flash_path + "': " + err;
        link::send_packet('E', msg.data(), msg.size());
        _exit(link::kExitFailed);
    }
    clock_configure(setup.clock);

    // Started after flash and clock are set up, because a bench request may use either as soon as
    // it arrives.
    std::thread(console_service, setup.console_fd).detach();
    std::thread(bench_service, setup.bench_fd).detach();
    if (setup.drive_fd >= 0) std::thread(nbd_listen_service, setup.drive_fd).detach();

    int rc = kernel_run(chip_app_entry, cfg.main_stack_size ? cfg.main_stack_size : kMainStackSize);
    // The H packet carries kernel_run's result as decimal text, so 0 goes out as the character 0.
    std::string msg = std::to_string(rc);
    link::send_packet('H', msg.data(), msg.size());
    // Flushed now, because the process stays in pause from here on and does not reach a normal
    // exit that would do it.
    std::fflush(nullptr);
    for (;;) pause();   // halted; the link threads keep answering
}

}  // namespace sim
