// The board program's command line.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/clock.h"

namespace sim {

enum class ConsoleKind { Stdio, Pty, Unix };

struct Options {
    std::string flash_path;               // empty: none given
    ConsoleKind console = ConsoleKind::Stdio;
    std::string console_path;             // for unix:PATH
    std::string bench_path;               // empty: no bench
    std::string drive_path;               // empty: the drive is not served
    ClockMode clock = ClockMode::Real;
    std::string log_path;                 // empty: stderr
    bool direct = false;                  // --run / -c / FILE.py
    std::string run_file;                 // --run FILE or positional FILE.py
    std::optional<std::string> code;      // -c CODE
    bool compile_only = false;            // --compile FILE: print the bytecode, run nothing
    std::string compile_output;           // -o OUT.zvb with --compile: write the compiled module
    bool device_id_set = false;
    uint8_t device_id[8] = {};
    bool seed_set = false;
    uint64_t seed = 0;
    size_t heap_size = 0;                 // --heap BYTES: 0 none given
    size_t pystack_size = 0;              // --pystack BYTES
    bool help = false;
};

// Fills *out from argv. On a bad command line returns false with a message in *error.
bool parse_options(const std::vector<std::string>& args, Options* out, std::string* error);

std::string usage_text(const std::string& program);

// Copies the chip-visible settings (device id, entropy seed, flash path) into cfg.
void apply_options(const Options& opts, BoardConfig* cfg);

}  // namespace sim
