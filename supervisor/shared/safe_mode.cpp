// Least body until the safe-mode work replaces it: no safe-mode window at start-up, and
// a restart into safe mode reports its reason on the kernel log and resets the chip.
// This board keeps no word across a reset, so the chip then starts normally.
#include "supervisor/shared/safe_mode.h"

#include <zephyr/sys/printk.h>

#include "py/messages.h"
#include "supervisor/port.h"
#include "supervisor/shared/serial.h"

namespace {

safe_mode_t _safe_mode = SAFE_MODE_NONE;

const char* reason_text(safe_mode_t reason) {
  switch (reason) {
    case SAFE_MODE_NONE: return "none";
    case SAFE_MODE_GC_ALLOC_OUTSIDE_VM: return "heap used before the runtime was up";
    case SAFE_MODE_MANUAL: return "requested at start-up";
    case SAFE_MODE_NLR_JUMP_FAIL: return "exception with no handler";
    case SAFE_MODE_NO_TAVRIN: return "the internal drive could not be started";
    case SAFE_MODE_NO_HEAP: return "no memory for the Python heap";
    case SAFE_MODE_PROGRAMMATIC: return "requested by the program";
    case SAFE_MODE_STACK_OVERFLOW: return "stack overflow";
    default: return "internal fault";
  }
}

}  // namespace

safe_mode_t get_safe_mode(void) { return _safe_mode; }
void set_safe_mode(safe_mode_t mode) { _safe_mode = mode; }

safe_mode_t wait_for_safe_mode_reset(void) { return SAFE_MODE_NONE; }

void safe_mode_on_next_reset(safe_mode_t reason) { port_set_saved_word(static_cast<uint32_t>(reason) << 8); }

void reset_into_safe_mode(safe_mode_t reason) {
  printk("reset_into_safe_mode(%d): %s\n", static_cast<int>(reason), reason_text(reason));
  safe_mode_on_next_reset(reason);
  reset_cpu();
}

void print_safe_mode_message(safe_mode_t reason) {
  if (reason == SAFE_MODE_NONE) return;
  serial_write_compressed(ZV_ERROR_TEXT("\r\nYou are in safe mode because:\r\n"));
  serial_write(reason_text(reason));
  serial_write("\r\n");
}
