// Algorithms shared by the built-in sequences (list, tuple, str, bytes, range).
#pragma once
#include <cstddef>

#include "py/obj.h"
#include "py/objslice.h"

// Resolve `slice` against `len`. True when the step is 1: then start <= stop and the
// span [start, stop) can be copied in one piece. Otherwise the bound is as
// zv_obj_slice_indices gives it: walk it with zv_seq_slice_len.
bool zv_seq_get_fast_slice_indexes(zv_uint_t len, zv_obj_t slice, zv_bound_slice_t *indexes);

// Number of items a walk over a bound slice (as zv_obj_slice_indices gives it) visits.
size_t zv_seq_slice_len(const zv_bound_slice_t *b);

// A new list of items[start], items[start + step], ... over a bound slice from
// zv_obj_slice_indices (any non-zero step).
zv_obj_t zv_seq_extract_slice(const zv_obj_t *items, const zv_bound_slice_t *b);

// Size in bytes of `times` repetitions of len items of item_size bytes; OverflowError
// when it does not fit a machine word. A negative count counts as 0.
size_t zv_seq_multiply_len(size_t item_size, size_t len, zv_int_t times);
// Writes `times` copies of items (item_size * len bytes) to dest, which may alias items
// only if dest == items (the first copy is then left in place).
void zv_seq_multiply(const void *items, size_t item_size, size_t len, size_t times, void *dest);

// Lexicographic comparisons; op is one of LESS, MORE, EQUAL, NOT_EQUAL, LESS_EQUAL,
// MORE_EQUAL. Item comparison errors propagate.
bool zv_seq_cmp_bytes(zv_binary_op_t op, const byte *a, size_t alen, const byte *b, size_t blen);
bool zv_seq_cmp_objs(zv_binary_op_t op, const zv_obj_t *a, size_t alen, const zv_obj_t *b, size_t blen);

// seq.index(value[, start[, end]]): args[0] is the sequence (unused), args[1] the value;
// ValueError when absent. Returns the index as a small int.
zv_obj_t zv_seq_index_obj(const zv_obj_t *items, size_t len, size_t n_args, const zv_obj_t *args);
zv_obj_t zv_seq_count_obj(const zv_obj_t *items, size_t len, zv_obj_t value);

// Normalise an optional start/end pair for index()/count()-style methods: negative
// counts from the end, then clamped to 0..len (CPython's slice-like semantics).
size_t zv_seq_clamp_index(zv_obj_t index, size_t len, size_t deflt);

// The iterator types behind the built-ins of the same names.
extern const zv_obj_type_t zv_type_enumerate;
extern const zv_obj_type_t zv_type_zip;
extern const zv_obj_type_t zv_type_map;
extern const zv_obj_type_t zv_type_filter;
extern const zv_obj_type_t zv_type_reversed;

// The iterator over o[0], o[1], ... for objects with __getitem__ but no __iter__.
zv_obj_t zv_obj_new_getitem_iter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf);

// An iterator made of a next function and two words of state, for types that need no
// iterator type of their own; it fits a for-loop's iterator buffer.
struct zv_obj_polymorph_iter_t {
    zv_obj_base_t base;  // &zv_type_polymorph_iter
    zv_iternext_fun_t iternext;
    zv_obj_t obj;
    size_t index;
};
static_assert(sizeof(zv_obj_polymorph_iter_t) <= sizeof(zv_obj_iter_buf_t));
// The same with a finaliser, run by the type's __del__ (heap only: it needs the finaliser bit).
struct zv_obj_polymorph_iter_with_finaliser_t {
    zv_obj_base_t base;  // &zv_type_polymorph_iter_with_finaliser
    zv_iternext_fun_t iternext;
    zv_obj_t (*finaliser)(zv_obj_t self);
    zv_obj_t obj;
    size_t index;
};
extern const zv_obj_type_t zv_type_polymorph_iter;
extern const zv_obj_type_t zv_type_polymorph_iter_with_finaliser;
// Builds one in iter_buf when given, else on the heap.
zv_obj_t zv_obj_new_polymorph_iter(zv_iternext_fun_t iternext, zv_obj_t obj, size_t index, zv_obj_iter_buf_t *iter_buf);
