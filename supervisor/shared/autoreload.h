// Auto-reload and the reason for the current run.
#pragma once

#include <cstdint>

typedef enum {
  RUN_REASON_STARTUP = 0,
  RUN_REASON_AUTO_RELOAD = 1,
  RUN_REASON_SUPERVISOR_RELOAD = 2,
  RUN_REASON_REPL_RELOAD = 3,
} supervisor_run_reason_t;

constexpr uint32_t AUTORELOAD_SUSPEND_REPL = 0x1;
constexpr uint32_t AUTORELOAD_SUSPEND_BLE = 0x2;
constexpr uint32_t AUTORELOAD_SUSPEND_USB = 0x4;  // a host write burst until its sync
constexpr uint32_t AUTORELOAD_SUSPEND_WEB = 0x8;
constexpr uint32_t AUTORELOAD_DEBOUNCE_MS = 750;

void supervisor_set_run_reason(supervisor_run_reason_t reason);
supervisor_run_reason_t supervisor_get_run_reason(void);

void autoreload_enable(void);
void autoreload_disable(void);
bool autoreload_is_enabled(void);
void autoreload_suspend(uint32_t mask);
void autoreload_resume(uint32_t mask);
void autoreload_trigger(void);  // a file changed; any context
bool autoreload_pending(void);
bool autoreload_ready(void);    // pending, quiet for the debounce delay, not suspended
// Milliseconds until autoreload_ready can become true; UINT32_MAX: not pending or suspended.
uint32_t autoreload_ms_until_ready(void);
void autoreload_reset(void);
void reload_initiate(supervisor_run_reason_t reason);
