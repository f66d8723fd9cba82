// Minimal restart into safe mode: report the reason and stop the board. The full
// safe-mode machinery (reason kept across the reset, the safe-mode pass of the main
// loop) replaces this.
#include "supervisor/shared/safe_mode.h"

#include <cstdio>
#include <cstdlib>

[[noreturn]] void reset_into_safe_mode(safe_mode_t reason) {
  // No kernel console in this tree yet; stderr is where the kernel log goes.
  std::fprintf(stderr, "reset_into_safe_mode(%d)\n", static_cast<int>(reason));
  std::abort();
}
