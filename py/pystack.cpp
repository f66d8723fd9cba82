// The Python stack: a pointer bump with 8-byte alignment; freeing resets the pointer.
#include "py/pystack.h"

#include <cstdlib>

#include "py/runtime_raise.h"
#include "py/state.h"

void zv_pystack_init(void* start, void* end) {
  auto* s = static_cast<uint8_t*>(start);
  auto* e = static_cast<uint8_t*>(end);
  if (e < s) e = s;
  ZV_STATE_THREAD(pystack_start) = s;
  ZV_STATE_THREAD(pystack_end) = e;
  ZV_STATE_THREAD(pystack_cur) = s;
}

void* zv_pystack_alloc(size_t n_bytes) {
  uint8_t* cur = ZV_STATE_THREAD(pystack_cur);
  size_t room = static_cast<size_t>(ZV_STATE_THREAD(pystack_end) - cur);
  // Compared before rounding, so a size near SIZE_MAX cannot wrap around to a small one.
  if (n_bytes > room || ((n_bytes + ZV_PYSTACK_ALIGN - 1) & ~(ZV_PYSTACK_ALIGN - 1)) > room) {
    zv_raise_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("pystack exhausted"));
  }
  n_bytes = (n_bytes + ZV_PYSTACK_ALIGN - 1) & ~(ZV_PYSTACK_ALIGN - 1);
  ZV_STATE_THREAD(pystack_cur) = cur + n_bytes;
  return cur;
}

void zv_pystack_free(void* p) {
  auto* q = static_cast<uint8_t*>(p);
  if (q < ZV_STATE_THREAD(pystack_start) || q > ZV_STATE_THREAD(pystack_cur)) std::abort();
  ZV_STATE_THREAD(pystack_cur) = q;
}

size_t zv_pystack_usage(void) {
  return static_cast<size_t>(ZV_STATE_THREAD(pystack_cur) - ZV_STATE_THREAD(pystack_start));
}

size_t zv_pystack_limit(void) {
  return static_cast<size_t>(ZV_STATE_THREAD(pystack_end) - ZV_STATE_THREAD(pystack_start));
}
