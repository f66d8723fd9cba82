// The simulated board's process entry: options, then the host process (which forks the
// chip) or the direct-run mode.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/direct.h"
#include "host/host.h"
#include "host/options.h"
#include "sim/log.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    sim::Options opts;
    std::string error;
    if (!sim::parse_options(args, &opts, &error)) {
        std::fprintf(stderr, "emberlyn: %s\nTry 'emberlyn --help' for the options.\n", error.c_str());
        return 2;
    }
    if (opts.help) {
        std::fputs(sim::usage_text("emberlyn").c_str(), stdout);
        return 0;
    }

    // The board log (printk, LOG_*); the host's own notices stay on stderr.
    if (!opts.log_path.empty() && !sim::log_open(opts.log_path, &error)) {
        std::fprintf(stderr, "emberlyn: cannot open log '%s': %s\n", opts.log_path.c_str(), error.c_str());
        return 1;
    }
    if (!opts.drive_path.empty() && opts.direct)
        sim::host_message("emberlyn: --drive %s: direct-run mode has no USB drive\n", opts.drive_path.c_str());

    if (opts.direct) return sim::direct_run(opts);
    return sim::host_run(opts);
}
