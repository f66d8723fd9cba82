// The Python stack: a bump-allocated region for interpreter frames and short-lived call
// data. A non-local jump rewinds it to the level of the catching handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py/state.h"

// Alignment of every Python-stack allocation.
constexpr size_t ZV_PYSTACK_ALIGN = 8;

void zv_pystack_init(void* start, void* end);

[[noreturn]] void zv_pystack_exhausted(void);
[[noreturn]] void zv_pystack_bad_free(void);

// n bytes (rounded up to 8) or RuntimeError("pystack exhausted"); on failure nothing is
// allocated. Inline: every call of a bytecode function allocates its frame here.
inline void* zv_pystack_alloc(size_t n_bytes) {
  uint8_t* cur = ZV_STATE_THREAD(pystack_cur);
  size_t room = static_cast<size_t>(ZV_STATE_THREAD(pystack_end) - cur);
  // Compared before rounding, so a size near SIZE_MAX cannot wrap around to a small one.
  if (n_bytes > room || ((n_bytes + ZV_PYSTACK_ALIGN - 1) & ~(ZV_PYSTACK_ALIGN - 1)) > room) {
    zv_pystack_exhausted();
  }
  n_bytes = (n_bytes + ZV_PYSTACK_ALIGN - 1) & ~(ZV_PYSTACK_ALIGN - 1);
  ZV_STATE_THREAD(pystack_cur) = cur + n_bytes;
  return cur;
}

// Frees p and everything allocated after it. p must lie in [start, current top].
inline void zv_pystack_free(void* p) {
  auto* q = static_cast<uint8_t*>(p);
  if (q < ZV_STATE_THREAD(pystack_start) || q > ZV_STATE_THREAD(pystack_cur)) zv_pystack_bad_free();
  ZV_STATE_THREAD(pystack_cur) = q;
}

// Bytes now in use, and the whole size.
size_t zv_pystack_usage(void);
size_t zv_pystack_limit(void);
