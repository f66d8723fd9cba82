// Root scan of the Python thread's registers and machine stack.
#pragma once

#include <cstdint>

// Callee-saved registers spilled by gc_helper_get_regs (i386: ebx, esi, edi, ebp, plus
// the stack pointer); 10 words so the chip's r4-r11, r12, sp fit the same record.
typedef uintptr_t gc_helper_regs_t[10];

// Spills the callee-saved registers and the stack pointer into regs.
void gc_helper_get_regs(gc_helper_regs_t regs);

// Scans the spilled registers and the machine stack up to the recorded stack top
// (zv_stack_set_top) as GC roots.
void gc_helper_collect_regs_and_stack(void);
