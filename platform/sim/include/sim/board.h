// The chip as a whole: its configuration and the ways it stops.
// A reset restarts the firmware with all RAM state gone (a new chip process); the flash
// file, the console connection and the bench connection stay.
#pragma once
#include <cstdint>
#include <string>

namespace sim {

struct BoardConfig {
    std::string flash_path;            // the QSPI NOR flash image
    uint8_t device_id[8] = {0x45, 0x4d, 0x42, 0x52, 0x4c, 0x59, 0x4e, 0x31};
    uint64_t entropy_seed = 0x454d42524c594e31ull;
    size_t main_stack_size = 0;        // 0: the board's default
};

BoardConfig& board_config();

// sys_reboot: ends this chip process so that the host starts a fresh one.
[[noreturn]] void board_reset();
// A power cut: the chip stops at once; the flash file holds what reached the chip.
[[noreturn]] void board_power_cut();

}  // namespace sim
