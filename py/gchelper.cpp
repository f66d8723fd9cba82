// Registers and machine stack as GC roots. Conservative: any word that is the exact
// start of a live block keeps it.
#include "py/gchelper.h"

#include <cstdlib>
#include <cstring>

#include "py/gc.h"
#include "py/state.h"

// The spill is written in the scanning frame itself, so registers the prologue saved
// and values still live in registers both land at or above the array.
#if defined(__i386__)
#define GC_HELPER_SPILL(regs)                         \
  __asm__ volatile(                                   \
      "movl %%ebx, 0(%0)\n\t"                         \
      "movl %%esi, 4(%0)\n\t"                         \
      "movl %%edi, 8(%0)\n\t"                         \
      "movl %%ebp, 12(%0)\n\t"                        \
      "movl %%esp, 16(%0)\n\t"                        \
      :                                               \
      : "r"(regs)                                     \
      : "memory")
#else
#define GC_HELPER_SPILL(regs) __builtin_unwind_init()
#endif

void gc_helper_get_regs(gc_helper_regs_t regs) {
  std::memset(regs, 0, sizeof(gc_helper_regs_t));
  GC_HELPER_SPILL(regs);
}

[[gnu::noinline, gnu::no_sanitize_address]] void gc_helper_collect_regs_and_stack(void) {
  gc_helper_regs_t regs;
  for (auto& r : regs) r = 0;
  GC_HELPER_SPILL(regs);
  char* top = ZV_STATE_THREAD(stack_top);
  // Without a recorded top the stack cannot be scanned, and freeing what it holds
  // would corrupt live objects.
  if (top == nullptr || top <= reinterpret_cast<char*>(regs)) std::abort();
  size_t n = static_cast<size_t>(top - reinterpret_cast<char*>(regs)) / sizeof(uintptr_t);
  gc_collect_root(reinterpret_cast<void**>(regs), n);
}
