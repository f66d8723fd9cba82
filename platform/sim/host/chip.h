// The chip process: the firmware on the stand-in kernel, serving the host's link.
#pragma once
#include <string>

#include "json.h"
#include "sim/clock.h"

namespace sim {

struct ChipSetup {
    int console_fd = -1;     // seqpacket, see link.h
    int bench_fd = -1;       // stream of JSON lines
    int drive_fd = -1;       // listening NBD socket of the USB drive, or -1
    ClockMode clock = ClockMode::Real;
    bool connected = false;  // terminal attached at start
};

// Runs in the freshly forked child; never returns.
[[noreturn]] void chip_main(const ChipSetup& setup);

// Carries out one bench request that needs the chip (the chip-side ops); the reply object.
json::Value chip_bench_op(const json::Value& request);

// The ops chip_bench_op knows.
bool chip_bench_op_known(const std::string& op);

}  // namespace sim
