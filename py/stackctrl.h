// Machine-stack limit for the Python thread.
#pragma once

#include <cstddef>

#include "py/state.h"

// The Python thread's stack top (highest address) and the bytes of it Python may use.
// Set at start-up: top = the thread's stack top, limit = stack size - 1024 (the margin
// left for the raise itself and for interrupt handlers).
void zv_stack_set_top(void* top);
void zv_stack_set_limit(size_t bytes);

// Records the caller's frame as the stack top. Inline so the address is the caller's.
[[gnu::always_inline]] inline void zv_stack_ctrl_init(void) {
  zv_stack_set_top(__builtin_frame_address(0));
}

// Bytes of machine stack in use between the recorded top and the caller.
size_t zv_stack_usage(void);

[[noreturn]] void zv_cstack_overflow(void);

// Raises RuntimeError (recursion too deep) once usage reaches the limit. Called at every
// recursive entry point, so inline: one load pair and two compares on the call path.
[[gnu::always_inline]] inline void zv_cstack_check(void) {
  // The stack pointer itself, not the frame address: the caller's locals lie below that.
  char* sp;
#if defined(__i386__)
  __asm__("mov %%esp, %0" : "=r"(sp));
#else
  sp = static_cast<char*>(__builtin_frame_address(0));
#endif
  char* top = ZV_STATE_THREAD(stack_top);
  if (top > sp && static_cast<size_t>(top - sp) >= ZV_STATE_THREAD(stack_limit)) zv_cstack_overflow();
}

// The stack kept free below the limit, for the raise itself and for interrupt handlers.
#ifdef EMBERLYN_SANITIZE
// Instrumented frames are several times larger, and the sanitizer's own handling of a
// non-returning call needs kilobytes.
constexpr size_t ZV_STACK_MARGIN = 32 * 1024;
#elif !defined(__OPTIMIZE__)
// Unoptimised frames: raising the recursion error alone takes about 1 KiB.
constexpr size_t ZV_STACK_MARGIN = 2048;
#else
constexpr size_t ZV_STACK_MARGIN = 1024;
#endif
