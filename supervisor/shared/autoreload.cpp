// Least body until the auto-reload work replaces it: triggers are recorded and
// debounced, but nothing stops a running program yet (no interpreter).
#include "supervisor/shared/autoreload.h"

#include "supervisor/port.h"
#include "supervisor/shared/tick.h"

namespace {
supervisor_run_reason_t run_reason = RUN_REASON_STARTUP;
bool enabled = false;
uint32_t suspended = 0;
volatile bool pending = false;
volatile uint32_t last_trigger_ms = 0;
}  // namespace

void supervisor_set_run_reason(supervisor_run_reason_t reason) { run_reason = reason; }
supervisor_run_reason_t supervisor_get_run_reason(void) { return run_reason; }

void autoreload_enable(void) { enabled = true; }
void autoreload_disable(void) { enabled = false; }
bool autoreload_is_enabled(void) { return enabled; }
void autoreload_suspend(uint32_t mask) { suspended |= mask; }
void autoreload_resume(uint32_t mask) { suspended &= ~mask; }

void autoreload_trigger(void) {
  if (!enabled) return;
  last_trigger_ms = supervisor_ticks_ms32();
  pending = true;
  port_wake_main_task();
}

bool autoreload_pending(void) { return pending; }

bool autoreload_ready(void) {
  return pending && suspended == 0 && supervisor_ticks_ms32() - last_trigger_ms >= AUTORELOAD_DEBOUNCE_MS;
}

void autoreload_reset(void) { pending = false; }

void reload_initiate(supervisor_run_reason_t reason) {
  supervisor_set_run_reason(reason);
  pending = true;
  last_trigger_ms = supervisor_ticks_ms32() - AUTORELOAD_DEBOUNCE_MS;
  port_wake_main_task();
}
