// The supervisor tick (1024 Hz) and the millisecond clock built on the port's ticks.
#pragma once

#include <cstdint>

void supervisor_tick(void);  // runs in the tick interrupt
uint64_t supervisor_ticks_ms64(void);
uint32_t supervisor_ticks_ms32(void);
void supervisor_enable_tick(void);
void supervisor_disable_tick(void);
