// Port services on the kernel: start-up, the supervisor tick, sleeping, stack bounds,
// resets and kernel errors. The memory outside the Python heap is in port_heap.cpp.
#include "supervisor/port.h"

#include <zephyr/kernel.h>
#include <zephyr/sys/printk.h>
#include <zephyr/sys/reboot.h>

#include "py/runtime_raise.h"
#include "shared-bindings/audiobusio/I2SOut.h"
#include "supervisor/shared/bluetooth.h"
#include "supervisor/shared/serial.h"
#include "supervisor/shared/tick.h"
#include "supervisor/usb.h"

// Runs the supervisor on kernel objects: a periodic timer calls supervisor_tick, and an event lets
// the main thread sleep until it is woken or a deadline falls due. port_init has to set up the
// timer before port_enable_tick starts it. A port_interrupt_after_ticks call can only bring the
// pending deadline nearer, and port_idle_until_interrupt uses it up, so it must be asked for again
// before the next sleep. Times convert at a whole ratio, which this assertion ties to the kernel's
// clock rate: 32 at 32768 Hz.
static_assert(CONFIG_SYS_CLOCK_TICKS_PER_SEC / 1024 == PORT_KERNEL_TICKS_PER_TICK);

namespace {

k_timer tick_timer;
K_EVENT_DEFINE(main_needed);
// The earliest wake-up asked for since the last idle; both "never" at rest.
k_timeout_t next_timeout = K_FOREVER;
// Timepoints can be compared and timeouts can be waited on, so one deadline is kept in both forms,
// which must change together.
k_timepoint_t next_timepoint = {UINT64_MAX};

// Timer expiry functions run in interrupt context, so nothing called from here may block.
void _tick_function(k_timer* timer) {
  (void)timer;
  supervisor_tick();
}

}  // namespace

safe_mode_t port_init(void) {
  // Higher numbers are less urgent in Zephyr, so ready threads with lower ones preempt the calling
  // thread from here on.
  k_thread_priority_set(k_current_get(), 14);
  k_timer_init(&tick_timer, _tick_function, nullptr);
  return SAFE_MODE_NONE;
}

void port_enable_tick(void) {
  k_timer_start(&tick_timer, K_TICKS(PORT_KERNEL_TICKS_PER_TICK), K_TICKS(PORT_KERNEL_TICKS_PER_TICK));
}

void port_disable_tick(void) { k_timer_stop(&tick_timer); }

// With 32 kernel ticks per tick, an uptime of 100 gives 3 ticks and 4 subticks, both from one
// clock reading.
uint64_t port_get_raw_ticks(uint8_t* subticks) {
  uint64_t now = static_cast<uint64_t>(k_uptime_ticks());
  if (subticks != nullptr) *subticks = static_cast<uint8_t>(now % PORT_KERNEL_TICKS_PER_TICK);
  return now / PORT_KERNEL_TICKS_PER_TICK;
}

// The deadline is absolute, so time spent before the sleep starts doesn't lengthen it. With 32
// kernel ticks per tick, 10 ticks asked for at uptime 1000 give 1320: a pending 2000 is replaced,
// a pending 1200 stays.
void port_interrupt_after_ticks(uint32_t ticks) {
  int64_t kticks = static_cast<int64_t>(ticks) * PORT_KERNEL_TICKS_PER_TICK;
  int64_t now = k_uptime_ticks();
  int64_t deadline;
  // The absolute form stores -2 - deadline, so the last representable tick is INT64_MAX - 1.
  constexpr int64_t kLastTick = INT64_MAX - 1;
  if (__builtin_add_overflow(now, kticks, &deadline) || deadline > kLastTick) deadline = kLastTick;
  if (deadline < 0) deadline = 0;
  k_timeout_t timeout = K_TIMEOUT_ABS_TICKS(deadline);
  k_timepoint_t point = sys_timepoint_calc(timeout);
  if (sys_timepoint_cmp(point, next_timepoint) < 0) {
    next_timepoint = point;
    next_timeout = timeout;
  }
}

void port_idle_until_interrupt(void) {
  // The caller isn't told whether a wake or the deadline ended the wait.
  k_event_wait(&main_needed, 1, true, next_timeout);
  next_timeout = K_FOREVER;
  next_timepoint = sys_timepoint_calc(K_FOREVER);
}

void port_wake_main_task(void) { k_event_set(&main_needed, 1); }

void* port_stack_get_limit(void) {
  return reinterpret_cast<void*>(k_current_get()->stack_info.start);
}

// delta is what the kernel set aside at the high end: start 0x2000, size 0x1000 and delta 0x40
// give 0x2FC0.
void* port_stack_get_top(void) {
  const _thread_stack_info& s = k_current_get()->stack_info;
  return reinterpret_cast<void*>(s.start + s.size - s.delta);
}

// No retained RAM on this board: nothing survives a reset.
uint32_t port_get_saved_word(void) { return 0; }
void port_set_saved_word(uint32_t word) { (void)word; }
bool port_boot_button_pressed(void) { return false; }

void reset_cpu(void) { sys_reboot(SYS_REBOOT_WARM); }

void reset_port(void) { i2sout_reset(); }

// Nothing to do on this board.
void reset_board(void) {}
void board_init(void) {}
void stack_init(void) {}
bool stack_ok(void) { return true; }  // the runtime's own stack limit applies
void assert_heap_ok(void) {}
void port_boot_info(void) {}
void port_background_task(void) {}
void port_start_background_tick(void) {}
void port_background_tick(void) {}
void port_finish_background_tick(void) {}
void supervisor_bluetooth_init(void) {}
void supervisor_bluetooth_background(void) {}
void supervisor_start_bluetooth(void) {}
void supervisor_stop_bluetooth(void) {}

// usb_init reports failure only by printing, so the serial console and the rest start regardless.
void supervisor_workflow_start(void) {
  usb_init();
  serial_init();
  bleio_reset();
  supervisor_start_bluetooth();
}

void supervisor_workflow_reset(void) { supervisor_start_bluetooth(); }

// Takes a negative errno and raises its positive form: -22 prints EINVAL and raises OSError 22.
// Zero means success and returns.
void raise_zephyr_error(int err) {
  if (err == 0) return;
  static constexpr struct {
    int err;
    const char* name;
  } kNames[] = {
      {-134, "ENOTSUP"},       {-128, "ENOTCONN"}, {-127, "EISCONN"},   {-126, "ENETRESET"},
      {-125, "EADDRNOTAVAIL"}, {-123, "EPROTONOSUPPORT"}, {-122, "EMSGSIZE"}, {-121, "EDESTADDRREQ"},
      {-120, "EALREADY"},      {-112, "EADDRINUSE"}, {-88, "ENOSYS"},   {-22, "EINVAL"},
      {-5, "EIO"},
  };
  const char* name = nullptr;
  for (const auto& k : kNames) {
    if (k.err == err) name = k.name;
  }
  if (name != nullptr) {
    printk("%s\n", name);
  } else {
    printk("Zephyr error %d\n", err);
  }
  zv_raise_OSError(-err);
}
