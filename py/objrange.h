// range objects: start, stop and step as 64-bit integers.
#pragma once
#include "py/obj.h"
#include "py/runtime.h"

// Number of items of a range (saturating at UINT64 limits never happens: it fits 64 bits).
unsigned long long zv_obj_range_len(const zv_obj_range_t *r);
// An iterator over the range's items from the last to the first.
zv_obj_t zv_obj_range_reversed(zv_obj_t range);
// Integer conversions for values up to 64 bits, built on the public int operations so
// they hold for any integer representation; OverflowError beyond 64 bits.
long long zv_obj_get_int64(zv_obj_t o);
zv_obj_t zv_obj_new_int64(long long v);
