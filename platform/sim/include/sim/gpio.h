// Outside access to the GPIO model, for the bench and tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct GpioLevelChange {
    uint64_t ticks;        // board clock, kernel ticks
    std::string pin;       // "P0_28"
    int level;             // 0 or 1, the electrical level on the pin
};

// Every level change on an output (or driven input) since the chip started.
std::vector<GpioLevelChange> gpio_log();
// Drive a pin from outside (a button, a wire); edge callbacks fire as interrupts.
bool gpio_drive(const std::string& pin, int level, std::string* error);
int gpio_level(const std::string& pin, std::string* error);  // -1 on error

}  // namespace sim
