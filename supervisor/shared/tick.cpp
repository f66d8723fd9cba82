// Least body until the background-work and tick work replaces it: the tick wakes the
// main thread and is counted by its users; nothing subscribes yet.
#include "supervisor/shared/tick.h"

#include "supervisor/shared/filesystem.h"

#include "supervisor/port.h"

namespace {
int tick_users = 0;
}  // namespace

void supervisor_tick(void) {
  filesystem_tick();
  port_wake_main_task();
}

uint64_t supervisor_ticks_ms64(void) { return port_get_raw_ticks(nullptr) * 1000 / 1024; }

uint32_t supervisor_ticks_ms32(void) { return static_cast<uint32_t>(supervisor_ticks_ms64()); }

void supervisor_enable_tick(void) {
  if (tick_users++ == 0) port_enable_tick();
}

void supervisor_disable_tick(void) {
  if (tick_users > 0 && --tick_users == 0) port_disable_tick();
}
