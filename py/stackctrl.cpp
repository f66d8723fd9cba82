// Machine-stack limit: the stack grows down from the recorded top.
#include "py/stackctrl.h"

#include "py/runtime_raise.h"
#include "py/state.h"

void zv_stack_set_top(void* top) { ZV_STATE_THREAD(stack_top) = static_cast<char*>(top); }

void zv_stack_set_limit(size_t bytes) { ZV_STATE_THREAD(stack_limit) = bytes; }

[[gnu::noinline]] size_t zv_stack_usage(void) {
  // This frame sits just below the caller's, close enough for a limit with a margin.
  char* sp = static_cast<char*>(__builtin_frame_address(0));
  char* top = ZV_STATE_THREAD(stack_top);
  return top > sp ? static_cast<size_t>(top - sp) : 0;
}

void zv_cstack_overflow(void) { zv_raise_recursion_depth(); }
