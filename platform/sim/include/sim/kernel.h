// Starting the stand-in kernel from the host process.
#pragma once
#include <cstddef>

namespace sim {

// The default size of the firmware main thread's stack (fixed, with known bounds, so
// stack checks mean what they mean on the chip). Sanitizers need more room.
#ifdef EMBERLYN_SANITIZE
constexpr size_t kMainStackSize = 512 * 1024;
#else
constexpr size_t kMainStackSize = 64 * 1024;
#endif

// Starts the kernel (clock, timers, the system work queue) and runs app_main on the
// main thread with a stack of stack_size bytes; returns app_main's result.
int kernel_run(int (*app_main)(void), size_t stack_size = kMainStackSize);

// Tests only: back to a chip that has just started (clock at 0, no deadlines, the
// clock thread stopped). Every firmware thread must have ended.
void kernel_reset_for_tests();

}  // namespace sim
