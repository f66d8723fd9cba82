// The board's RAM free for the port allocator, from the devicetree: one region from the
// end of the firmware's static data (0x2001A3E8) to the end of the application's RAM
// (0x20070000).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t BOARD_RAM_REGION_COUNT = 1;
constexpr size_t BOARD_RAM_REGION0_SIZE = 0x20070000u - 0x2001A3E8u;  // 351,256 bytes
static_assert(BOARD_RAM_REGION0_SIZE == 351256);

// Start and end of each region, in pairs.
extern uint8_t* const ram_bounds[2 * BOARD_RAM_REGION_COUNT];
// The largest pool the allocator is prepared for.
constexpr size_t tavrin_max_ram_size = 0x70000;
