// Direct-run mode: one program run on the board's firmware in this process.
#pragma once
#include "options.h"

namespace sim {

// Runs opts.run_file or opts.code and returns the exit status (never forks a chip).
int direct_run(const Options& opts);

}  // namespace sim
