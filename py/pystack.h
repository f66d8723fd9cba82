// The Python stack: a bump-allocated region for interpreter frames and short-lived call
// data. A non-local jump rewinds it to the level of the catching handler.
#pragma once

#include <cstddef>
#include <cstdint>

// Alignment of every Python-stack allocation.
constexpr size_t ZV_PYSTACK_ALIGN = 8;

void zv_pystack_init(void* start, void* end);

// n bytes (rounded up to 8) or RuntimeError("pystack exhausted"); on failure nothing is
// allocated.
void* zv_pystack_alloc(size_t n_bytes);

// Frees p and everything allocated after it. p must lie in [start, current top].
void zv_pystack_free(void* p);

// Bytes now in use, and the whole size.
size_t zv_pystack_usage(void);
size_t zv_pystack_limit(void);
