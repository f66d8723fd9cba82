// Slice objects and their normalisation against a sequence length.
#pragma once
#include <cstddef>

#include "py/obj.h"

struct zv_obj_slice_t {
    zv_obj_base_t base;
    zv_obj_t start;  // None when absent
    zv_obj_t stop;
    zv_obj_t step;
};
extern const zv_obj_type_t zv_type_slice;

// A slice resolved against a length: indices ready for walking. For a positive step
// start <= stop need not hold (an empty span); zv_seq_get_fast_slice_indexes fixes that.
struct zv_bound_slice_t {
    zv_int_t start;
    zv_int_t stop;
    zv_int_t step;
};

zv_obj_t zv_obj_new_slice(zv_obj_t start, zv_obj_t stop, zv_obj_t step);
inline bool zv_obj_is_slice(zv_obj_t o) { return zv_obj_is_exact_type(o, &zv_type_slice); }

// The slice's start/stop/step clamped to a sequence of `length` items, as
// slice.indices(length) gives them; ValueError for a zero step.
void zv_obj_slice_indices(zv_obj_t slice, zv_int_t length, zv_bound_slice_t *result);
