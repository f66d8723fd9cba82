// The Python stack: a pointer bump with 8-byte alignment; freeing resets the pointer.
#include "py/pystack.h"

#include <cstdlib>

#include "py/runtime_raise.h"
#include "py/state.h"

// Sets up and measures a stack that hands out memory by moving one pointer. zv_pystack_init must
// run before the header's inline alloc and free, which share its three pointers; an end below
// start is treated as an empty region.
void zv_pystack_init(void* start, void* end) {
  auto* s = static_cast<uint8_t*>(start);
  auto* e = static_cast<uint8_t*>(end);
  if (e < s) e = s;
  ZV_STATE_THREAD(pystack_start) = s;
  ZV_STATE_THREAD(pystack_end) = e;
  ZV_STATE_THREAD(pystack_cur) = s;
}

void zv_pystack_exhausted(void) { zv_raise_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("pystack exhausted")); }

void zv_pystack_bad_free(void) { std::abort(); }

size_t zv_pystack_usage(void) {
  return static_cast<size_t>(ZV_STATE_THREAD(pystack_cur) - ZV_STATE_THREAD(pystack_start));
}

size_t zv_pystack_limit(void) {
  return static_cast<size_t>(ZV_STATE_THREAD(pystack_end) - ZV_STATE_THREAD(pystack_start));
}
