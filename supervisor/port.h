// The services the supervisor and the runtime expect from a port: start-up, ticks,
// sleeping, memory outside the Python heap, stack bounds, resets and kernel errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py/obj.h"
#include "supervisor/shared/safe_mode.h"

// Supervisor ticks run at 1024 Hz; the kernel clock at 32768 Hz.
constexpr uint32_t PORT_KERNEL_TICKS_PER_TICK = 32;

safe_mode_t port_init(void);
void port_enable_tick(void);
void port_disable_tick(void);
// Supervisor ticks since start; the remainder in kernel ticks (0..31) to *subticks.
uint64_t port_get_raw_ticks(uint8_t* subticks);
// Wake the next idle after `ticks` supervisor ticks at the latest; the earliest request
// between two idles wins.
void port_interrupt_after_ticks(uint32_t ticks);
// Sleeps until port_wake_main_task or the requested time; may return early.
void port_idle_until_interrupt(void);
void port_wake_main_task(void);  // any context

extern "C" {
void port_heap_init(void);
void* port_malloc(size_t size, bool dma_capable);
void port_free(void* ptr);
void* port_realloc(void* ptr, size_t size, bool dma_capable);
size_t port_heap_get_largest_free_size(void);
void port_gc_collect(void);
}
// Frees a block from either heap (None: nothing).
void tavrin_free_obj(zv_obj_t obj);

void* port_stack_get_limit(void);  // lowest address of the current thread's stack
void* port_stack_get_top(void);

uint32_t port_get_saved_word(void);
void port_set_saved_word(uint32_t word);
bool port_boot_button_pressed(void);

[[noreturn]] void reset_cpu(void);
void reset_port(void);
void reset_board(void);
void board_init(void);
void stack_init(void);
bool stack_ok(void);
void assert_heap_ok(void);
void port_boot_info(void);
void port_background_task(void);
void port_start_background_tick(void);
void port_background_tick(void);
void port_finish_background_tick(void);

void supervisor_workflow_start(void);
void supervisor_workflow_reset(void);
void supervisor_bluetooth_init(void);
void supervisor_bluetooth_background(void);
void supervisor_start_bluetooth(void);
void supervisor_stop_bluetooth(void);

// A negative kernel error as OSError with the kernel's number (0: nothing).
void raise_zephyr_error(int err);

// Tests only: forget the allocator's pools, as before port_heap_init.
void port_heap_reset_for_tests(void);
// Tests only: the allocator's own consistency check over all its pools.
bool port_heap_check_for_tests(void);
