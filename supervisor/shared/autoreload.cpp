// Auto-reload: a change of the drive by the host restarts the program once the host
// has been quiet for the debounce delay. Triggers come from the USB thread; the flags
// are single words written there and read by the main loop.
#include "supervisor/shared/autoreload.h"

#include <zephyr/irq.h>

#include "py/runtime.h"
#include "supervisor/port.h"
#include "supervisor/shared/tick.h"

namespace {
supervisor_run_reason_t run_reason = RUN_REASON_STARTUP;
volatile bool enabled = false;
volatile uint32_t suspended = 0;
// Milliseconds of the latest trigger; 0: none pending.
volatile uint32_t last_trigger_ms = 0;

// Signed, so that a trigger stamped 1 at time 0 (0 means none) is not 2^32 ms old; a
// counter wrap is still harmless.
int32_t quiet_ms(uint32_t last) { return static_cast<int32_t>(supervisor_ticks_ms32() - last); }

uint32_t nonzero_now() {
  uint32_t now = supervisor_ticks_ms32();
  return now != 0 ? now : 1;
}
}  // namespace

void supervisor_set_run_reason(supervisor_run_reason_t reason) { run_reason = reason; }
supervisor_run_reason_t supervisor_get_run_reason(void) { return run_reason; }

void autoreload_enable(void) {
  enabled = true;
  last_trigger_ms = 0;
}
void autoreload_disable(void) { enabled = false; }
bool autoreload_is_enabled(void) { return enabled; }
void autoreload_suspend(uint32_t mask) { __atomic_fetch_or(&suspended, mask, __ATOMIC_SEQ_CST); }
void autoreload_resume(uint32_t mask) { __atomic_fetch_and(&suspended, ~mask, __ATOMIC_SEQ_CST); }

void autoreload_trigger(void) {
  if (!enabled || suspended != 0) return;
  uint32_t previous = last_trigger_ms;
  last_trigger_ms = nonzero_now();
  // Later triggers only move the time stamp: the reload is asked for once. The main
  // loop's wait is woken either way, to sleep until the new end of the quiet time.
  if (previous == 0) {
    reload_initiate(RUN_REASON_AUTO_RELOAD);
  } else {
    port_wake_main_task();
  }
}

bool autoreload_pending(void) { return last_trigger_ms != 0; }

bool autoreload_ready(void) {
  uint32_t last = last_trigger_ms;
  if (last == 0 || suspended != 0) return false;
  return quiet_ms(last) > int32_t(AUTORELOAD_DEBOUNCE_MS);
}

uint32_t autoreload_ms_until_ready(void) {
  uint32_t last = last_trigger_ms;
  if (last == 0 || suspended != 0) return UINT32_MAX;
  int32_t quiet = quiet_ms(last);
  if (quiet < 0) quiet = 0;
  return quiet > int32_t(AUTORELOAD_DEBOUNCE_MS) ? 0 : AUTORELOAD_DEBOUNCE_MS + 1 - uint32_t(quiet);
}

void autoreload_reset(void) { last_trigger_ms = 0; }

void reload_initiate(supervisor_run_reason_t reason) {
  supervisor_set_run_reason(reason);
  // The running program stops at its next check. Between runs the runtime has no
  // reload exception; the main loop drops it under this lock before the heap goes.
  unsigned key = irq_lock();
  zv_sched_reload();
  irq_unlock(key);
  port_wake_main_task();
}
