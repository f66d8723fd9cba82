// The host process of the simulated board: console backend, bench server, and the chip
// process it starts, resets and powers off. One thread, one poll loop, so forking the
// chip is safe.
#pragma once
#include "options.h"

namespace sim {

// Runs the board until the user quits (host escape, SIGINT/SIGTERM); the exit status.
int host_run(const Options& opts);

// Messages of the host itself (not the board log) go here: the original stderr.
void host_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sim
