/*
 * Runs or compiles one program inside this process, with no forked chip and no host loop.
 * direct_run puts the source and the mode into file-level variables, sets up board, flash, link
 * and clock, and passes direct_entry to kernel_run, which chooses between compiling to a file,
 * showing the compiled form and running. The variables must be filled before kernel_run, because
 * the entry function takes no arguments. A detached thread feeds stdin to the console in the
 * meantime.
 */
#include "direct.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "host.h"
#include "link.h"
#include "sim/app.h"
#include "sim/console.h"
#include "sim/flash.h"
#include "sim/kernel.h"

namespace sim {

namespace {

// kernel_run takes a plain entry function.
std::string g_filename;
std::string g_source;
bool g_compile_only = false;
bool g_flash_attached = false;

std::string g_compile_output;
std::string g_compiled;

void append_compiled(void*, const char* data, size_t len) { g_compiled.append(data, len); }

// The file is written only once the module compiled and saved in full.
int compile_to_file() {
    int rc = emberlyn_compile_save(g_filename.c_str(), g_source.data(), g_source.size(), append_compiled, nullptr);
    // Returning before the output file is opened leaves an existing file there as it was.
    if (rc != 0) return rc;
    std::ofstream out(g_compile_output, std::ios::binary | std::ios::trunc);
    out.write(g_compiled.data(), std::streamsize(g_compiled.size()));
    // Closing before the test pushes out the buffered bytes, so a late write failure such as a
    // full disk also shows in the stream state.
    out.close();
    if (!out) {
        int err = errno;
        host_message("emberlyn: can't write file '%s': [Errno %d] %s\n", g_compile_output.c_str(), err,
                     std::strerror(err));
        return 2;
    }
    return 0;
}

int direct_entry() {
    if (g_compile_only && !g_compile_output.empty()) return compile_to_file();
    if (g_compile_only) return emberlyn_compile_show(g_filename.c_str(), g_source.data(), g_source.size());
    return emberlyn_direct_run(g_filename.c_str(), g_source.data(), g_source.size());
}

// stdin feeds the console UART, as a terminal would.
void stdin_feeder() {
    uint8_t buf[1024];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of input or a read error ends this thread only; the program keeps running.
        if (n <= 0) return;
        console_device_receive(buf, size_t(n));
    }
}

}  // namespace

int direct_run(const Options& opts) {
    if (opts.code) {
        g_filename = "<stdin>";
        g_source = *opts.code;
    } else {
        std::ifstream in(opts.run_file, std::ios::binary);
        if (!in) {
            int err = errno;
            host_message("emberlyn: can't open file '%s': [Errno %d] %s\n", opts.run_file.c_str(), err,
                         std::strerror(err));
            return 2;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        g_filename = opts.run_file;
        g_source = ss.str();
    }
    g_compile_only = opts.compile_only;
    g_compile_output = opts.compile_output;
    BoardConfig& cfg = board_config();
    apply_options(opts, &cfg);
    if (!opts.flash_path.empty()) {
        std::string err;
        if (!flash_open(opts.flash_path, &err)) {
            host_message("emberlyn: cannot open flash '%s': %s\n", opts.flash_path.c_str(), err.c_str());
            return 1;
        }
        g_flash_attached = true;
    }
    link::set_direct();
    clock_configure(opts.clock);
    std::thread(stdin_feeder).detach();
    int rc = kernel_run(direct_entry, cfg.main_stack_size ? cfg.main_stack_size : kMainStackSize);
    // Other kernel threads may still run: leave without tearing down their objects.
    std::fflush(nullptr);
    // Only the low eight bits reach the parent process, so 256 would read as 0. _exit flushes no
    // stdio buffers, hence the explicit flush before it.
    _exit(rc & 0xff);
}

}  // namespace sim

extern "C" bool sim_direct_flash_attached(void) { return sim::g_flash_attached; }
