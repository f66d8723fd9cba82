#include "ports/zephyr/boards/nrf5340dk/board_memory.h"

namespace {
// On the simulated board the region is ordinary memory of the same size.
alignas(16) uint8_t ram_region0[BOARD_RAM_REGION0_SIZE];
}  // namespace

uint8_t* const ram_bounds[2 * BOARD_RAM_REGION_COUNT] = {ram_region0, ram_region0 + sizeof(ram_region0)};
