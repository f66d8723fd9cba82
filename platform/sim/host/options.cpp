/*
 * Turns the argument list into an Options value in one left-to-right pass, then passes the
 * settings on by two routes. Parsing works on a local Options that reaches the caller only after
 * the last check, so a failed parse leaves *out untouched. apply_options copies flash path, device
 * id and seed into the board configuration, but keeps the heap and stack sizes in two file-level
 * variables that sim_memory_start_size looks up by setting name. It therefore has to run before
 * the sizes are asked for; until then the answer is 0, the same as for sizes not given.
 */
#include "options.h"

#include "sim/app.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {

// Only builds the text; printing is up to the caller. The list is kept by hand, so a change to a
// branch of parse_options needs a matching change here.
std::string usage_text(const std::string& program) {
    return "usage: " + program + " [options]\n"
           "       " + program + " [options] --run FILE | FILE.py | -c CODE\n"
           "\n"
           "The simulated nRF5340 DK running Emberlyn.\n"
           "\n"
           "  --flash FILE          the board's 8 MiB QSPI flash image (created erased when missing)\n"
           "  --console KIND        where the console goes: stdio (default; raw mode on a terminal,\n"
           "                        Ctrl-] quits), pty (prints the pty path on stderr), or\n"
           "                        unix:PATH (listens there, one client at a time)\n"
           "  --bench PATH          serve the bench (JSON lines) on this Unix socket\n"
           "  --drive PATH          serve the USB drive over NBD on this Unix socket\n"
           "  --clock real|virtual  the board clock: wall time (default) or virtual time\n"
           "  --log FILE            the board log (printk, LOG_*); default stderr, never the console\n"
           "  --run FILE            direct-run mode: run FILE once, print to stdout, exit with its status\n"
           "  FILE.py               the same as --run FILE.py\n"
           "  -c CODE               direct-run mode for the program text CODE\n"
           "  --compile FILE        compile FILE and print its bytecode (exit 0), or the SyntaxError (exit 1)\n"
           "  -o OUT.zvb            with --compile: write the compiled module to OUT.zvb instead\n"
           "  --device-id HEX16     the chip's 8-byte device id as 16 hex digits\n"
           "  --heap BYTES          start size of the Python heap (as TAVRIN_HEAP_START_SIZE)\n"
           "  --pystack BYTES       size of the Python stack (as TAVRIN_PYSTACK_SIZE)\n"
           "  --seed N              entropy seed (decimal or 0x hex), for reproducible runs\n"
           "  --help                this text\n";
}

// *v is written only on success. The device-id loop can leave hi and lo uninitialised because it
// returns at the first digit that fails.
static bool hex_digit(char c, uint8_t* v) {
    if (c >= '0' && c <= '9') { *v = uint8_t(c - '0'); return true; }
    if (c >= 'a' && c <= 'f') { *v = uint8_t(c - 'a' + 10); return true; }
    if (c >= 'A' && c <= 'F') { *v = uint8_t(c - 'A' + 10); return true; }
    return false;
}

// The size test comes first because s.size() - tail.size() is unsigned and would wrap for a short
// s. A string equal to the tail passes, so ".py" alone counts as a match.
static bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A repeated option overwrites the earlier value (--seed 1 --seed 2 leaves 2), except that a
// second program is refused. --help does not end the pass, so a bad option after it still fails
// the call.
bool parse_options(const std::vector<std::string>& args, Options* out, std::string* error) {
    Options o;
    bool have_positional = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::string value;
        bool inline_value = false;
        // --name=value is the same as --name value
        if (a.rfind("--", 0) == 0) {
            // Splits at the first '=', so the value may contain more of them: --flash=a=b gives
            // --flash and a=b. Single-dash options are not split, which leaves -c=x to be rejected
            // as unknown.
            auto eq = a.find('=');
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
                a = a.substr(0, eq);
                inline_value = true;
            }
        }
        // Leaves the option's value in value, either from the '=' form or by consuming the next
        // argument; advancing i keeps the loop from parsing that one again. The next argument is
        // taken even if it starts with a dash. An empty value passes, so branches that cannot use
        // one test for it themselves.
        auto need = [&](const char* what) -> bool {
            if (inline_value) return true;
            if (i + 1 >= args.size()) {
                *error = "option " + a + " needs " + what;
                return false;
            }
            value = args[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            if (inline_value) {
                *error = "--help takes no value";
                return false;
            }
            o.help = true;
        } else if (a == "--flash") {
            if (!need("a file name")) return false;
            if (value.empty()) { *error = "--flash needs a file name"; return false; }
            o.flash_path = value;
        } else if (a == "--console") {
            if (!need("stdio, pty or unix:PATH")) return false;
            if (value == "stdio") o.console = ConsoleKind::Stdio;
            else if (value == "pty") o.console = ConsoleKind::Pty;
            else if (value.rfind("unix:", 0) == 0 && value.size() > 5) {
                // The size test above asks for at least one character after the five of "unix:",
                // so the path is not empty here. A later --console stdio leaves this path in
                // place; it counts only while console is Unix.
                o.console = ConsoleKind::Unix;
                o.console_path = value.substr(5);
            } else {
                *error = "--console must be stdio, pty or unix:PATH, not '" + value + "'";
                return false;
            }
        } else if (a == "--bench") {
            if (!need("a socket path")) return false;
            if (value.empty()) { *error = "--bench needs a socket path"; return false; }
            o.bench_path = value;
        } else if (a == "--drive") {
            if (!need("a socket path")) return false;
            if (value.empty()) { *error = "--drive needs a socket path"; return false; }
            o.drive_path = value;
        } else if (a == "--clock") {
            if (!need("real or virtual")) return false;
            if (value == "real") o.clock = ClockMode::Real;
            else if (value == "virtual") o.clock = ClockMode::Virtual;
            else { *error = "--clock must be real or virtual, not '" + value + "'"; return false; }
        } else if (a == "--log") {
            if (!need("a file name")) return false;
            // An empty name is accepted and means the same as leaving the option out.
            o.log_path = value;
        } else if (a == "--run") {
            if (!need("a file name")) return false;
            // o.direct doubles as the mark that a program was already chosen. --run, --compile, -c
            // and a positional file share it, so one of them at most can appear, once.
            if (o.direct) { *error = "only one program to run may be given"; return false; }
            o.direct = true;
            o.run_file = value;
        } else if (a == "--compile") {
            if (!need("a file name")) return false;
            if (o.direct) { *error = "only one program to run may be given"; return false; }
            o.direct = true;
            o.compile_only = true;
            o.run_file = value;
        } else if (a == "-o") {
            if (!need("a file name")) return false;
            if (value.empty()) { *error = "-o needs a file name"; return false; }
            o.compile_output = value;
        } else if (a == "-c") {
            if (!need("program text")) return false;
            if (o.direct) { *error = "only one program to run may be given"; return false; }
            o.direct = true;
            o.code = value;
        } else if (a == "--device-id") {
            if (!need("16 hex digits")) return false;
            // The exact length also keeps the indexes 2k and 2k + 1 below, at most 15, inside the
            // string.
            if (value.size() != 16) { *error = "--device-id needs exactly 16 hex digits"; return false; }
            for (int k = 0; k < 8; ++k) {
                uint8_t hi, lo;
                if (!hex_digit(value[2 * k], &hi) || !hex_digit(value[2 * k + 1], &lo)) {
                    *error = "--device-id needs exactly 16 hex digits";
                    return false;
                }
                // The first digit of a pair is the high half: "4d" gives 0x4d.
                o.device_id[k] = uint8_t(hi << 4 | lo);
            }
            o.device_id_set = true;
        } else if (a == "--heap" || a == "--pystack") {
            if (!need("a number of bytes")) return false;
            errno = 0;
            char* end = nullptr;
            // Base 0 takes decimal, 0x hex and, with a leading 0, octal: 010 is 8. end stops at
            // the first character not used, which may be the size suffix.
            unsigned long long v = std::strtoull(value.c_str(), &end, 0);
            unsigned long long scale = 1;
            // The comma operator keeps ++end under the if, so a suffix is stepped over and the
            // string must end there: 64K passes, 64KB does not.
            if (end != nullptr && (*end == 'k' || *end == 'K')) scale = 1024, ++end;
            else if (end != nullptr && (*end == 'm' || *end == 'M')) scale = 1024 * 1024, ++end;
            // A leading minus is tested by hand because strtoull accepts it and wraps. The limit
            // is divided by scale so that v * scale cannot overflow: with M the limit is 1024, so
            // 1024M is accepted and 1025M refused.
            if (value.empty() || value[0] == '-' || *end != '\0' || errno == ERANGE || v == 0 ||
                v > (1ull << 30) / scale) {
                *error = a + " needs a number of bytes from 1 to 1G (suffix K or M allowed), not '" + value + "'";
                return false;
            }
            (a == "--heap" ? o.heap_size : o.pystack_size) = size_t(v * scale);
        } else if (a == "--seed") {
            if (!need("a number")) return false;
            errno = 0;
            char* end = nullptr;
            unsigned long long v = std::strtoull(value.c_str(), &end, 0);
            if (value.empty() || value[0] == '-' || *end != '\0' || errno == ERANGE) {
                *error = "--seed needs a non-negative number, not '" + value + "'";
                return false;
            }
            o.seed = v;
            // Zero is a valid seed, so a separate flag records that one was given.
            o.seed_set = true;
        } else if (inline_value || (a.size() > 1 && a[0] == '-')) {
            *error = "unknown option '" + args[i] + "'";
            return false;
        } else {
            // A bare "-" or an empty argument also ends up here and fails the .py test.
            if (have_positional || o.direct || !ends_with(a, ".py")) {
                *error = "unexpected argument '" + a + "' (a program to run is given as FILE.py or --run FILE)";
                return false;
            }
            have_positional = true;
            o.direct = true;
            o.run_file = a;
        }
    }
    // Checked after the loop so that -o and --compile may come in either order.
    if (!o.compile_output.empty() && !o.compile_only) {
        *error = "-o is only for --compile";
        return false;
    }
    *out = std::move(o);
    return true;
}

namespace {
size_t g_heap_size = 0;
size_t g_pystack_size = 0;
}  // namespace

void apply_options(const Options& opts, BoardConfig* cfg) {
    cfg->flash_path = opts.flash_path;
    g_heap_size = opts.heap_size;
    g_pystack_size = opts.pystack_size;
    // Copied only when given, so that the defaults in BoardConfig otherwise stay in force; the
    // seed below follows the same rule.
    if (opts.device_id_set)
        for (int k = 0; k < 8; ++k) cfg->device_id[k] = opts.device_id[k];
    if (opts.seed_set) cfg->entropy_seed = opts.seed;
}

}  // namespace sim

// An unknown setting name also gives 0, so a misspelled name looks like a size that was not given.
extern "C" size_t sim_memory_start_size(const char* setting) {
    if (std::strcmp(setting, "TAVRIN_HEAP_START_SIZE") == 0) return sim::g_heap_size;
    if (std::strcmp(setting, "TAVRIN_PYSTACK_SIZE") == 0) return sim::g_pystack_size;
    return 0;
}
