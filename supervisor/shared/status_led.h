// The status LED: LED1 of the DK (P0_28, active low). It has one colour, so every
// non-black colour lights it.
#pragma once

#include <cstdint>

constexpr uint32_t STATUS_GREEN = 0x003000;
constexpr uint32_t STATUS_RED = 0x300000;
constexpr uint32_t STATUS_YELLOW = 0x303000;
constexpr uint32_t STATUS_WHITE = 0x303030;
constexpr uint32_t STATUS_BLACK = 0x000000;

void status_led_init(void);
void status_led_deinit(void);
void new_status_color(uint32_t rgb);
void init_rxtx_leds(void);
