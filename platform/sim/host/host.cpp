/*
 * Runs the board as a forked chip process and joins it to a console and to bench clients from a
 * single poll loop. Console bytes cross to the chip as tagged packets, bench requests and replies
 * as JSON lines. Each pass of the loop rebuilds the poll set from the current descriptors, serves
 * the ready ones, then takes up the clients' next requests. When the chip ends by itself, its exit
 * status decides between a fresh chip and a board that stays off. Signal handlers only write to a
 * pipe, so the real work of quitting happens in the loop.
 */
#include "host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base64.h"
#include "chip.h"
#include "json.h"
#include "link.h"

namespace sim {

namespace {

const int g_message_fd = STDERR_FILENO;
int g_signal_pipe[2] = {-1, -1};
struct termios g_saved_termios;
bool g_termios_saved = false;

// Runs both from Host::shutdown and at process exit; clearing the flag makes the second call do
// nothing. TCSAFLUSH also discards typed input that nobody has read.
void restore_terminal() {
    if (g_termios_saved) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
        g_termios_saved = false;
    }
}

// Only async-signal-safe calls belong here: one byte in the pipe wakes poll. errno is put back
// because the handler may interrupt code between a failed call and its look at errno.
void on_signal(int sig) {
    unsigned char s = static_cast<unsigned char>(sig);
    int saved = errno;
    if (g_signal_pipe[1] >= 0) (void)!::write(g_signal_pipe[1], &s, 1);
    errno = saved;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Bounded byte queues drop their oldest bytes: a reader that went away never stalls the board.
void append_bounded(std::string& buf, const char* data, size_t len, size_t limit) {
    buf.append(data, len);
    // With a limit of 10, 8 bytes held and 5 added make 13, so the first 3 are erased.
    if (buf.size() > limit) buf.erase(0, buf.size() - limit);
}

constexpr size_t kConsoleLogLimit = 4u << 20;   // kept for console_read
constexpr size_t kTerminalLimit = 256u << 10;   // waiting for the terminal
constexpr size_t kInputLimit = 64u << 10;       // console input waiting for the chip
constexpr size_t kRequestLimit = 1u << 20;      // one bench request line

// Binds a listening Unix socket at path, clearing a stale socket left by a dead board.
int listen_unix(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero needs room too, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) {
        *error = "socket path too long: " + path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    // lstat does not follow links, so a symbolic link at this path is refused as not being a
    // socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket file outlives the process that made it, so only a connect shows whether
        // somebody still listens. If it fails, the file is removed, because bind refuses a path
        // that exists.
        bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        if (live) {
            *error = path + " is in use by another board";
            return -1;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    set_nonblocking(fd);
    return fd;
}

json::Value reply_ok() {
    json::Value r = json::Value::object();
    r.set("ok", true);
    return r;
}

json::Value reply_error(const std::string& why) {
    json::Value r = json::Value::object();
    r.set("ok", false);
    r.set("error", why);
    return r;
}

// Off means no process, Starting lasts from the fork to the chip's 'R' packet, and Up follows it.
// Requests for the chip are handed over only in Up.
enum class ChipState { Off, Starting, Up };

// One bench connection. The in buffer may hold several request lines at once; busy holds the later
// ones back until reply() clears it.
struct Client {
    int fd = -1;
    std::string in, out;
    bool busy = false;      // a request of this client is being carried out
    bool closing = false;   // peer closed: drop once the replies are out
};

// A request for the chip. The client field is an id from next_client_, not a descriptor, so a late
// reply cannot reach a newcomer that was given the same descriptor number.
struct Pending {
    int client;
    std::string line;
};

class Host {
public:
    explicit Host(const Options& o) : opts_(o) {}
    ~Host() { shutdown(); }
    int run();

private:
    bool setup(std::string* error);
    bool setup_console(std::string* error);
    void shutdown();

    // chip
    bool start_chip();
    void stop_chip(const char* why);      // kill at once (power cut, reset)
    void chip_ended(int status);
    void reap_chip(bool killed);
    void drain_chip_console();
    void handle_chip_packet(const uint8_t* p, size_t n);
    void read_chip_bench();
    void fail_inflight(const std::string& why);
    void pump_queue();
    void send_connected(bool c);

    // console
    void console_output(const uint8_t* p, size_t n);
    void console_input(const uint8_t* p, size_t n);
    void read_console_in();
    void flush_terminal();
    void accept_console_client();
    void drop_console_client();

    // bench
    void accept_bench_client();
    void read_client(int id);
    void process_client(int id);
    void handle_request(int id, const std::string& line);
    void reply(int id, const json::Value& r);
    void flush_client(int id);
    void close_client(int id);

    Options opts_;
    bool quit_ = false;
    int exit_code_ = 0;

    // console backend
    int in_fd_ = -1, out_fd_ = -1;
    int console_listen_ = -1;
    int console_client_ = -1;
    int pty_master_ = -1, pty_slave_ = -1;
    bool stdin_tty_ = false;
    bool in_eof_ = false;
    std::string terminal_out_;
    std::string console_log_;

    // bench
    int bench_listen_ = -1;
    int drive_listen_ = -1;   // the USB drive's NBD socket, served by the chip
    int next_client_ = 1;
    std::map<int, Client> clients_;
    // queue_ holds requests not yet handed to the chip, inflight_ those handed over. Replies carry
    // no id: they are matched to inflight_ by order alone.
    std::deque<Pending> queue_, inflight_;
    // Clients whose reset or power_on is answered once the chip is up or has failed to come up.
    std::vector<int> waiting_up_;

    // chip
    ChipState state_ = ChipState::Off;
    pid_t chip_pid_ = -1;
    int chip_console_ = -1, chip_bench_ = -1;
    std::string chip_bench_in_, chip_bench_out_;
    std::deque<std::string> chip_input_;   // 'D' packets for the chip
    size_t chip_input_bytes_ = 0;
    std::string chip_error_;
    int boots_ = 0;
    bool halted_ = false;

    std::string temp_dir_;   // holds the flash image when none was given
};

// A false return may leave some descriptors open; shutdown, run by the destructor, releases them.
// The pipe has to exist before the handlers that write to it are installed.
bool Host::setup(std::string* error) {
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = "pipe failed";
        return false;
    }
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);
    // A write to a reader that has gone then fails with EPIPE, which the flush methods handle,
    // instead of ending the host.
    signal(SIGPIPE, SIG_IGN);

    if (opts_.flash_path.empty()) {
        char tmpl[] = "/tmp/emberlyn-XXXXXX";
        const char* tmpdir = getenv("TMPDIR");
        std::string t = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/emberlyn-XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()) && !mkdtemp(tmpl)) {
            *error = "cannot create a temporary directory for the flash image";
            return false;
        }
        temp_dir_ = buf[0] ? buf.data() : tmpl;
        opts_.flash_path = temp_dir_ + "/flash.img";
        host_message("emberlyn: no --flash given: using a fresh erased flash for this run\n");
    }
    BoardConfig& cfg = board_config();
    // Runs after the temporary flash path is put into opts_ and before the first fork, so every
    // chip inherits the finished configuration.
    apply_options(opts_, &cfg);

    if (!opts_.bench_path.empty()) {
        bench_listen_ = listen_unix(opts_.bench_path, error);
        if (bench_listen_ < 0) return false;
    }
    if (!opts_.drive_path.empty()) {
        // Held here so that it outlives chip resets; each chip accepts on it.
        drive_listen_ = listen_unix(opts_.drive_path, error);
        if (drive_listen_ < 0) return false;
        // listen_unix made the socket non-blocking. The flag belongs to the open socket, which a
        // fork shares, so clearing it here gives each chip a blocking accept.
        fcntl(drive_listen_, F_SETFL, fcntl(drive_listen_, F_GETFL) & ~O_NONBLOCK);
        host_message("emberlyn: USB drive served over NBD on %s\n", opts_.drive_path.c_str());
    }
    return setup_console(error);
}

bool Host::setup_console(std::string* error) {
    switch (opts_.console) {
    case ConsoleKind::Stdio:
        in_fd_ = STDIN_FILENO;
        out_fd_ = STDOUT_FILENO;
        stdin_tty_ = isatty(STDIN_FILENO);
        if (stdin_tty_ && tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) {
            g_termios_saved = true;
            // Covers exits that do not pass through Host::shutdown, which would leave the user's
            // shell in raw mode.
            atexit(restore_terminal);
            struct termios raw = g_saved_termios;
            cfmakeraw(&raw);
            // Keep output processing so log lines on the same terminal stay readable;
            // input is fully raw (0x03, CR and ESC reach the firmware unchanged).
            raw.c_oflag |= OPOST | ONLCR;
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
            host_message("emberlyn: console on this terminal; Ctrl-] quits\n");
        }
        return true;
    case ConsoleKind::Pty: {
        pty_master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (pty_master_ < 0 || grantpt(pty_master_) != 0 || unlockpt(pty_master_) != 0) {
            *error = std::string("cannot open a pty: ") + std::strerror(errno);
            return false;
        }
        const char* name = ptsname(pty_master_);
        if (!name) {
            *error = "ptsname failed";
            return false;
        }
        // ptsname returns a pointer to static storage, so the name is copied before other calls
        // are made.
        std::string slave_name = name;
        // Holding the slave open keeps the master usable while no program has it open.
        pty_slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (pty_slave_ < 0) {
            *error = "cannot open " + slave_name;
            return false;
        }
        struct termios t;
        tcgetattr(pty_slave_, &t);
        // Raw mode stops the pty from echoing or translating bytes, even before a program has
        // opened it.
        cfmakeraw(&t);
        tcsetattr(pty_slave_, TCSANOW, &t);
        set_nonblocking(pty_master_);
        in_fd_ = out_fd_ = pty_master_;
        host_message("emberlyn: console on %s\n", slave_name.c_str());
        return true;
    }
    case ConsoleKind::Unix:
        console_listen_ = listen_unix(opts_.console_path, error);
        return console_listen_ >= 0;
    }
    return false;
}

// Runs at the end of run() and again from the destructor. Each step puts its field back to the
// closed or empty value, so the second call finds nothing to do. The chip goes first, so that it
// is no longer running when its sockets and temporary flash image are removed.
void Host::shutdown() {
    if (chip_pid_ > 0) stop_chip(nullptr);
    for (auto& [id, c] : clients_) ::close(c.fd);
    clients_.clear();
    if (bench_listen_ >= 0) {
        ::close(bench_listen_);
        unlink(opts_.bench_path.c_str());
        bench_listen_ = -1;
    }
    if (drive_listen_ >= 0) {
        ::close(drive_listen_);
        unlink(opts_.drive_path.c_str());
        drive_listen_ = -1;
    }
    if (console_client_ >= 0) ::close(console_client_);
    console_client_ = -1;
    if (console_listen_ >= 0) {
        ::close(console_listen_);
        unlink(opts_.console_path.c_str());
        console_listen_ = -1;
    }
    if (pty_slave_ >= 0) ::close(pty_slave_);
    if (pty_master_ >= 0) ::close(pty_master_);
    pty_slave_ = pty_master_ = -1;
    restore_terminal();
    if (!temp_dir_.empty()) {
        // rmdir removes only an empty directory, so the image has to go first.
        unlink(opts_.flash_path.c_str());
        rmdir(temp_dir_.c_str());
        temp_dir_.clear();
    }
    for (int& fd : g_signal_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// --- chip ------------------------------------------------------------------------

bool Host::start_chip() {
    int cons[2], bench[2];
    // SOCK_SEQPACKET keeps packet boundaries, so the first byte of each receive is the packet's
    // tag.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, cons) != 0) return false;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, bench) != 0) {
        ::close(cons[0]);
        ::close(cons[1]);
        return false;
    }
    // Stdio and pty consoles count as attached from the start, a Unix console only while a client
    // is connected.
    bool connected = opts_.console != ConsoleKind::Unix || console_client_ >= 0;
    std::fflush(nullptr);   // no buffered output may be written twice
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {cons[0], cons[1], bench[0], bench[1]}) ::close(fd);
        return false;
    }
    if (pid == 0) {
        // The chip keeps only its ends of the link (and stdio, for the log). The
        // terminal is the host's to restore, never the chip's.
        g_termios_saved = false;
        ::close(cons[0]);
        ::close(bench[0]);
        // If the chip kept copies of these, a client that the host closes would not see the end of
        // its connection. drive_listen_ is missing from the list because the chip serves it.
        for (int fd : {bench_listen_, console_listen_, console_client_, pty_master_, pty_slave_,
                       g_signal_pipe[0], g_signal_pipe[1]})
            if (fd >= 0) ::close(fd);
        for (auto& [id, c] : clients_) ::close(c.fd);
        // The console is the link's alone: stray stdout output lands in the log.
        int null = open("/dev/null", O_RDONLY);
        // The chip must not compete with the host for typed input.
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            ::close(null);
        }
        dup2(STDERR_FILENO, STDOUT_FILENO);
        for (int s : {SIGTERM, SIGHUP, SIGQUIT}) signal(s, SIG_DFL);
        ChipSetup setup;
        setup.console_fd = cons[1];
        setup.bench_fd = bench[1];
        setup.drive_fd = drive_listen_;
        setup.clock = opts_.clock;
        setup.connected = connected;
        chip_main(setup);
    }
    ::close(cons[1]);
    ::close(bench[1]);
    // With the chip's ends closed in the parent, the chip's death shows up as a hang-up on
    // chip_console_, which is how the loop notices it.
    chip_pid_ = pid;
    chip_console_ = cons[0];
    chip_bench_ = bench[0];
    set_nonblocking(chip_console_);
    set_nonblocking(chip_bench_);
    // Half a reply line or a partly sent request of the previous chip would garble the new link.
    chip_bench_in_.clear();
    chip_bench_out_.clear();
    chip_input_.clear();
    chip_input_bytes_ = 0;
    chip_error_.clear();
    halted_ = false;
    state_ = ChipState::Starting;
    return true;
}

void Host::drain_chip_console() {
    // The buffer takes a whole packet, since a seqpacket receive throws away whatever does not
    // fit.
    uint8_t buf[link::kMaxPacket];
    for (;;) {
        ssize_t n = ::recv(chip_console_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        handle_chip_packet(buf, size_t(n));
    }
}

// Does nothing when no chip is running. SIGKILL gives the firmware no chance to finish its work,
// as a real power cut would not. A null why means no message.
void Host::stop_chip(const char* why) {
    if (chip_pid_ <= 0) return;
    kill(chip_pid_, SIGKILL);
    reap_chip(true);
    if (why) host_message("emberlyn: %s\n", why);
}

// Waits for the process, collects its last packets, closes the link and fails the requests it had
// been handed. With killed set, the board just stays off; otherwise chip_ended judges the exit
// status. That call comes last because it may start a new chip, which fills the same fields again.
// waitpid blocks, so call this only when the chip is ending.
void Host::reap_chip(bool killed) {
    int status = 0;
    while (waitpid(chip_pid_, &status, 0) < 0 && errno == EINTR) {}
    drain_chip_console();   // what the chip wrote before it stopped still counts
    ::close(chip_console_);
    ::close(chip_bench_);
    chip_console_ = chip_bench_ = -1;
    chip_pid_ = -1;
    // Set after the drain, because a late 'R' packet read there would have changed the state to
    // Up.
    state_ = ChipState::Off;
    fail_inflight("the chip stopped before it replied");
    if (!killed) chip_ended(status);
}

// Handles a chip that ended by itself. A reset returns early and leaves waiting_up_ untouched, so
// the next chip's 'R' packet answers those clients. Every other ending leaves the board off and
// fails them.
void Host::chip_ended(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == link::kExitReset) {
        host_message("emberlyn: chip reset\n");
        if (!start_chip()) host_message("emberlyn: cannot start the chip again\n");
        return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == link::kExitPowerCut) {
        host_message("emberlyn: power cut; the board is off (bench power_on starts it)\n");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == link::kExitFailed && !chip_error_.empty()) {
        host_message("emberlyn: %s\n", chip_error_.c_str());
        // After at least one boot the host stays, so that the bench can still read the log or
        // power the board on again.
        if (boots_ == 0) {   // it never came up: nothing to keep serving
            quit_ = true;
            exit_code_ = 1;
        }
    } else if (WIFSIGNALED(status)) {
        host_message("emberlyn: the chip stopped on signal %d; the board is off\n", WTERMSIG(status));
    } else {
        host_message("emberlyn: the chip stopped (status %d); the board is off\n",
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    for (int id : waiting_up_) reply(id, reply_error("the board did not come up"));
    waiting_up_.clear();
}

// The first byte is the tag, the rest the payload: 'D' console output, 'R' ready, 'H' main
// returned, 'E' an error text. Other tags and empty packets are ignored.
void Host::handle_chip_packet(const uint8_t* p, size_t n) {
    if (n == 0) return;
    switch (p[0]) {
    case 'D':
        console_output(p + 1, n - 1);
        break;
    case 'R':
        state_ = ChipState::Up;
        ++boots_;
        for (int id : waiting_up_) reply(id, reply_ok());
        waiting_up_.clear();
        // Sends off requests that arrived while the chip was off or starting. state_ must already
        // be Up, or pump_queue returns without doing anything.
        pump_queue();
        break;
    case 'H':
        halted_ = true;
        // The payload has no terminating zero, so the format is bounded by its length.
        host_message("emberlyn: the firmware's main returned %.*s; the chip is halted\n", int(n - 1),
                     reinterpret_cast<const char*>(p + 1));
        break;
    case 'E':
        // Only stored here; chip_ended prints it if the exit status is kExitFailed.
        chip_error_.assign(reinterpret_cast<const char*>(p + 1), n - 1);
        break;
    default:
        break;
    }
}

void Host::fail_inflight(const std::string& why) {
    while (!inflight_.empty()) {
        int id = inflight_.front().client;
        inflight_.pop_front();
        reply(id, reply_error(why));
    }
}

// Only moves lines into chip_bench_out_; the loop sends them when the socket is writable. Lines
// and inflight_ entries must be added in the same order, since that order is what pairs each reply
// with its client.
void Host::pump_queue() {
    if (state_ != ChipState::Up) return;
    while (!queue_.empty()) {
        Pending p = std::move(queue_.front());
        queue_.pop_front();
        chip_bench_out_ += p.line;
        chip_bench_out_ += '\n';
        inflight_.push_back(std::move(p));
    }
}

void Host::read_chip_bench() {
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(chip_bench_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        chip_bench_in_.append(buf, size_t(n));
    }
    size_t nl;
    // A partial line stays buffered: after {"ok":true}, a newline and {"ok" have arrived, one
    // reply goes out and {"ok" waits for its rest.
    while ((nl = chip_bench_in_.find('\n')) != std::string::npos) {
        std::string line = chip_bench_in_.substr(0, nl);
        chip_bench_in_.erase(0, nl + 1);
        // A line that no request is waiting for is dropped.
        if (inflight_.empty()) continue;
        int id = inflight_.front().client;
        inflight_.pop_front();
        json::Value r;
        std::string err;
        // An unreadable reply still has to produce an answer, or the client would stay busy and
        // its later requests would not be taken up.
        if (!json::parse(line, &r, &err)) r = reply_error("bad reply from the chip");
        reply(id, r);
    }
}

// With no chip running there is nobody to tell; start_chip passes the current state to the next
// one. This goes straight to the socket and so may overtake input waiting in chip_input_.
void Host::send_connected(bool c) {
    if (chip_console_ < 0) return;
    char pkt[2] = {'C', c ? '1' : '0'};
    ::send(chip_console_, pkt, 2, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// --- console ---------------------------------------------------------------------

void Host::console_output(const uint8_t* p, size_t n) {
    const char* c = reinterpret_cast<const char*>(p);
    // The log grows even with no terminal attached, so console_read can fetch output that nobody
    // watched.
    append_bounded(console_log_, c, n, kConsoleLogLimit);
    if (out_fd_ >= 0) append_bounded(terminal_out_, c, n, kTerminalLimit);
}

void Host::console_input(const uint8_t* p, size_t n) {
    if (state_ == ChipState::Off) return;   // a board that is off hears nothing; a starting one gets it once up
    while (n) {
        // The tag takes one byte of each packet. If kMaxPacket were 1024, 2000 bytes would become
        // packets with 1023 and 977 bytes of payload.
        size_t k = n < link::kMaxPacket - 1 ? n : link::kMaxPacket - 1;
        std::string pkt(1, 'D');
        pkt.append(reinterpret_cast<const char*>(p), k);
        // Counts payload without the tag; the loop subtracts pkt.size() - 1 after sending, and the
        // two must agree.
        chip_input_bytes_ += k;
        chip_input_.push_back(std::move(pkt));
        p += k;
        n -= k;
    }
}

void Host::read_console_in() {
    uint8_t buf[1024];
    ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        n = 0;
    }
    if (n == 0) {
        if (in_fd_ == console_client_) drop_console_client();
        else in_eof_ = true;   // stdin ended: the board keeps running for the bench
        return;
    }
    size_t len = size_t(n);
    if (opts_.console == ConsoleKind::Stdio && stdin_tty_) {
        // 0x1d is Ctrl-]. It quits only when typed at a terminal, so piped input may contain that
        // byte. Input before it is still queued and the rest dropped: for "ab", 0x1d, "c", len
        // becomes 2.
        const void* esc = std::memchr(buf, 0x1d, len);
        if (esc) {
            len = size_t(static_cast<const uint8_t*>(esc) - buf);
            quit_ = true;
        }
    }
    console_input(buf, len);
}

void Host::flush_terminal() {
    while (!terminal_out_.empty()) {
        // Small writes after POLLOUT so a blocking stdout does not stall the loop.
        size_t chunk = terminal_out_.size() < 512 ? terminal_out_.size() : 512;
        ssize_t n = ::write(out_fd_, terminal_out_.data(), chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            terminal_out_.clear();   // the reader is gone
            if (out_fd_ == console_client_) drop_console_client();
            else out_fd_ = -1;
            return;
        }
        terminal_out_.erase(0, size_t(n));
        // A short write means the reader is full for now. Stdout gets one chunk per POLLOUT,
        // because it may be blocking and poll has vouched for no more than that.
        if (size_t(n) < chunk || out_fd_ == STDOUT_FILENO) return;
    }
}

// The loop polls the listener only while no console client is attached, so a second one waits in
// the backlog until the first leaves.
void Host::accept_console_client() {
    int fd = accept4(console_listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    console_client_ = in_fd_ = out_fd_ = fd;
    terminal_out_.clear();
    send_connected(true);
}

void Host::drop_console_client() {
    if (console_client_ < 0) return;
    ::close(console_client_);
    // For a Unix console all three are the same descriptor, so they are cleared together;
    // otherwise the loop would poll a closed number.
    console_client_ = in_fd_ = out_fd_ = -1;
    terminal_out_.clear();
    send_connected(false);
}

// --- bench -----------------------------------------------------------------------

void Host::accept_bench_client() {
    int fd = accept4(bench_listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    Client c;
    c.fd = fd;
    clients_[next_client_++] = std::move(c);
}

// The id must be in the map, since operator[] would insert an empty client. Requests are only
// buffered here; process_client takes them up at the end of the pass.
void Host::read_client(int id) {
    Client& c = clients_[id];
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            // Requests already received stay in c.in and are still answered, so a peer may close
            // its sending side and go on reading replies.
            c.closing = true;
            break;
        }
        c.in.append(buf, size_t(n));
    }
    // Applies only to an unfinished line: many short requests may add up to more than the limit.
    if (c.in.size() > kRequestLimit && c.in.find('\n') == std::string::npos) {
        c.closing = true;   // no sane request is this long
        c.in.clear();
    }
}

// Carries out buffered requests until one has to wait for the chip. A request answered at once
// clears busy through reply(), so the loop goes on to the next line.
void Host::process_client(int id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    Client& c = it->second;
    // One request at a time per client, so its replies come in order.
    while (!c.busy) {
        size_t nl = c.in.find('\n');
        if (nl == std::string::npos) break;
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        c.busy = true;
        handle_request(id, line);
        // c refers into the map, so the client is looked up again before c is used after a
        // request.
        it = clients_.find(id);
        if (it == clients_.end()) return;
    }
    // A client that hung up is dropped only when no request is being carried out and no reply is
    // left to send.
    if (c.closing && !c.busy && c.out.empty()) close_client(id);
}

// Each path must either reply now or leave the id where a later reply() will find it, in queue_ or
// waiting_up_. A new op that does neither would leave its client busy forever.
void Host::handle_request(int id, const std::string& line) {
    json::Value req;
    std::string err;
    if (!json::parse(line, &req, &err)) return reply(id, reply_error("bad JSON: " + err));
    const json::Value* opv = req.is_object() ? req.find("op") : nullptr;
    if (!opv || !opv->is_string()) return reply(id, reply_error("a request is an object with a string \"op\""));
    const std::string& op = opv->as_string();

    if (op == "ping") {
        json::Value r = reply_ok();
        r.set("pong", true);
        return reply(id, r);
    }
    if (op == "console_read") {
        json::Value r = reply_ok();
        // Console output can hold any bytes, which a JSON string cannot carry directly. Clearing
        // the log means each byte is delivered once, whichever client asks.
        r.set("data", base64_encode(console_log_));
        console_log_.clear();
        return reply(id, r);
    }
    if (op == "state") {
        json::Value r = reply_ok();
        r.set("state", state_ == ChipState::Up ? "on" : state_ == ChipState::Starting ? "starting" : "off");
        r.set("halted", halted_);
        r.set("boots", boots_);
        return reply(id, r);
    }
    if (op == "power_cut") {
        stop_chip("power cut from the bench; the board is off");
        return reply(id, reply_ok());
    }
    if (op == "reset" && state_ == ChipState::Up) {
        // Through the chip's own reset path (as sys_reboot): it ends with the reset
        // status and the host starts a fresh chip, which answers this request.
        chip_bench_out_ += "{\"op\": \"reset\"}\n";
        // Not entered in inflight_, because the answer is due from the next chip's 'R' packet and
        // not from a reply line.
        waiting_up_.push_back(id);
        return;
    }
    if (op == "reset" || op == "power_on") {
        // A chip that has not reported ready is killed instead; state_ is then Off, and the lines
        // below start another.
        if (op == "reset" && chip_pid_ > 0) stop_chip(nullptr);   // still starting
        // power_on for a running board succeeds at once. While the chip is starting, neither test
        // applies and the client simply joins the waiting ones.
        if (state_ == ChipState::Up) return reply(id, reply_ok());
        if (state_ == ChipState::Off && !start_chip()) return reply(id, reply_error("cannot start the chip"));
        waiting_up_.push_back(id);
        return;
    }
    if (chip_bench_op_known(op)) {
        // If the board is off or starting, the request stays in the queue until the chip is up.
        queue_.push_back({id, line});
        pump_queue();
        return;
    }
    reply(id, reply_error("unknown op \"" + op + "\""));
}

void Host::reply(int id, const json::Value& r) {
    auto it = clients_.find(id);
    // The client may have been removed since it asked; the reply is then dropped.
    if (it == clients_.end()) return;
    it->second.out += r.dump();
    it->second.out += '\n';
    it->second.busy = false;
    flush_client(id);
    // The client's next request is taken up by the loop, never from inside a handler.
}

// Sends what the socket takes now. The rest stays in out, which makes the loop ask for POLLOUT.
void Host::flush_client(int id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    Client& c = it->second;
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            // Nobody can receive this any more. With out empty and closing set, process_client can
            // remove the client.
            c.out.clear();
            c.closing = true;
            break;
        }
        c.out.erase(0, size_t(n));
    }
}

void Host::close_client(int id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    ::close(it->second.fd);
    clients_.erase(it);
    // Replies still owed to it are dropped when they arrive (reply() finds no client).
}

// --- the loop --------------------------------------------------------------------

int Host::run() {
    std::string error;
    if (!setup(&error)) {
        host_message("emberlyn: %s\n", error.c_str());
        return 1;
    }
    if (!start_chip()) {
        host_message("emberlyn: cannot start the chip\n");
        return 1;
    }
    enum Tag { Signal, ChipConsole, ChipBench, ConsoleIn, ConsoleOut, ConsoleListen, BenchListen, ClientFd };
    std::vector<pollfd> fds;
    // Runs parallel to fds: entry i says what fds[i] is and, for a bench client, its id.
    std::vector<std::pair<Tag, int>> tags;
    while (!quit_) {
        fds.clear();
        tags.clear();
        auto add = [&](int fd, short ev, Tag t, int id = 0) {
            fds.push_back({fd, ev, 0});
            tags.emplace_back(t, id);
        };
        add(g_signal_pipe[0], POLLIN, Signal);
        if (chip_console_ >= 0) add(chip_console_, short(POLLIN | (chip_input_.empty() ? 0 : POLLOUT)), ChipConsole);
        if (chip_bench_ >= 0) add(chip_bench_, short(POLLIN | (chip_bench_out_.empty() ? 0 : POLLOUT)), ChipBench);
        // Above the limit, input is left unread in the kernel until the chip catches up. A single
        // read may overshoot: 65535 pending bytes plus 1024 give 66559.
        if (in_fd_ >= 0 && !in_eof_ && chip_input_bytes_ < kInputLimit) add(in_fd_, POLLIN, ConsoleIn);
        if (out_fd_ >= 0 && !terminal_out_.empty()) add(out_fd_, POLLOUT, ConsoleOut);
        if (console_listen_ >= 0 && console_client_ < 0) add(console_listen_, POLLIN, ConsoleListen);
        if (bench_listen_ >= 0) add(bench_listen_, POLLIN, BenchListen);
        for (auto& [id, c] : clients_) {
            // A client that hung up is only waited on for its replies: poll would
            // report its hang-up at once, every time.
            if (c.closing && c.out.empty()) continue;
            add(c.fd, short((c.closing ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT)), ClientFd, id);
        }

        int r = poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            host_message("emberlyn: poll failed: %s\n", std::strerror(errno));
            return 1;
        }
        for (size_t i = 0; i < fds.size() && !quit_; ++i) {
            short rev = fds[i].revents;
            if (!rev) continue;
            auto [tag, id] = tags[i];
            switch (tag) {
            case Signal: {
                unsigned char s;
                while (::read(g_signal_pipe[0], &s, 1) == 1) {}
                quit_ = true;
                break;
            }
            case ChipConsole:
                if (fds[i].fd != chip_console_) break;
                if (rev & POLLIN) drain_chip_console();
                if ((rev & POLLOUT) && chip_console_ >= 0) {
                    while (!chip_input_.empty()) {
                        const std::string& pkt = chip_input_.front();
                        // A packet goes whole or not at all. If the socket is full, it stays at
                        // the front for the next POLLOUT.
                        if (::send(chip_console_, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
                        chip_input_bytes_ -= pkt.size() - 1;
                        chip_input_.pop_front();
                    }
                }
                // Kills by the host are reaped in stop_chip, so a hang-up seen here means that the
                // chip ended by itself.
                if (rev & (POLLHUP | POLLERR)) reap_chip(false);
                break;
            case ChipBench:
                // The console case just before may have reaped this chip and started another, so
                // the polled descriptor is compared with the current one.
                if (fds[i].fd != chip_bench_) break;
                if (rev & POLLOUT) {
                    ssize_t n = ::send(chip_bench_, chip_bench_out_.data(), chip_bench_out_.size(),
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0) chip_bench_out_.erase(0, size_t(n));
                }
                if (rev & (POLLIN | POLLHUP)) read_chip_bench();
                break;
            case ConsoleIn:
                if (fds[i].fd == in_fd_) read_console_in();
                break;
            case ConsoleOut:
                if (fds[i].fd == out_fd_) {
                    if (rev & POLLOUT) flush_terminal();
                    else if (out_fd_ == console_client_) drop_console_client();
                    else { terminal_out_.clear(); out_fd_ = -1; }
                }
                break;
            case ConsoleListen:
                accept_console_client();
                break;
            case BenchListen:
                accept_bench_client();
                break;
            case ClientFd: {
                auto it = clients_.find(id);
                if (it == clients_.end()) break;
                if (rev & POLLOUT) flush_client(id);
                // A hang-up is read as well, because complete requests may still lie ahead of it.
                if (!it->second.closing && (rev & (POLLIN | POLLHUP | POLLERR))) read_client(id);
                else if (rev & (POLLHUP | POLLERR)) it->second.out.clear();   // nobody to tell
                break;
            }
            }
        }
        // The ids are copied because process_client may erase from the map. All clients are
        // visited, not only those poll reported: a chip reply may have freed a client whose next
        // request is already buffered, and poll would not announce that one.
        std::vector<int> ids;
        for (auto& [id, c] : clients_) ids.push_back(id);
        for (int id : ids) process_client(id);
    }
    shutdown();
    return exit_code_;
}

}  // namespace

// Writes straight to the descriptor without stdio, so no message sits in a buffer that a fork
// could duplicate.
void host_message(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it wanted, not what it stored: a 1500-byte message is cut to
    // 1023.
    size_t len = size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1;
    (void)!::write(g_message_fd, buf, len);
}

int host_run(const Options& opts) {
    Host host(opts);
    return host.run();
}

}  // namespace sim
