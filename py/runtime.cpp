// Least body until the runtime-operations work replaces it: the runtime is its interned
// strings and the state record's roots; modules, sys.path and the pre-built exceptions
// arrive with the interpreter.
#include "py/runtime.h"

#include <cstring>

#include "py/qstr.h"
#include "py/state.h"

void zv_init(void) {
  std::memset(&zv_state_ctx.roots, 0, sizeof(zv_state_ctx.roots));
  qstr_init();
}

void zv_deinit(void) {}
