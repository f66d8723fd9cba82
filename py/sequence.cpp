// Slice walking, repetition, comparison and search shared by the built-in sequences.
#include "py/sequence.h"

#include <cstring>
#include <utility>

#include "py/objlist.h"
#include "py/runtime.h"
#include "py/stackctrl.h"

// Holds the arithmetic and loops that sequence types share for slicing, repeating, comparing and
// searching. A slice object is first resolved into bounds, from which the length and the extracted
// list are worked out. For repetition, zv_seq_multiply_len gives the checked byte size of the
// buffer that zv_seq_multiply then fills. Comparisons look for the first difference and fall back
// on the lengths when there is none.
bool zv_seq_get_fast_slice_indexes(zv_uint_t len, zv_obj_t slice, zv_bound_slice_t *indexes) {
    zv_obj_slice_indices(slice, zv_int_t(len), indexes);
    if (indexes->step == 1) {
        // A slice such as [3:1] becomes the empty range 3 to 3, so stop - start cannot be negative
        // for a caller that gets true.
        if (indexes->stop < indexes->start) {
            indexes->stop = indexes->start;
        }
        return true;
    }
    return false;
}

// Rounds the distance up to whole steps: 0 to 5 by 2 gives (5 + 1) / 2 = 3 items, and 4 down to -1
// by -2 gives (5 + 1) / 2 = 3. The step must not be zero.
size_t zv_seq_slice_len(const zv_bound_slice_t *b) {
    long long start = b->start, stop = b->stop, step = b->step;
    if (step > 0) {
        return stop > start ? size_t((stop - start + step - 1) / step) : 0;
    }
    return start > stop ? size_t((start - stop - step - 1) / -step) : 0;
}

zv_obj_t zv_seq_extract_slice(const zv_obj_t *items, const zv_bound_slice_t *b) {
    size_t n = zv_seq_slice_len(b);
    zv_obj_t res = zv_obj_new_list(n, nullptr);
    zv_obj_t *dest = zv_obj_to_ptr<zv_obj_list_t>(res)->items;
    long long i = b->start;
    // The count ends the loop, not the index, which may step past either end after the last item.
    for (size_t k = 0; k < n; ++k, i += b->step) {
        dest[k] = items[i];
    }
    return res;
}

// The result is in bytes, not items: 3 items of 4 bytes taken twice give 24. Zero or negative
// times give 0.
size_t zv_seq_multiply_len(size_t item_size, size_t len, zv_int_t times) {
    if (times <= 0 || len == 0 || item_size == 0) {
        return 0;
    }
    size_t chunk, total;
    // times is positive here, so the cast keeps its value. A wrapped product would make the buffer
    // too small for the copies.
    if (__builtin_mul_overflow(item_size, len, &chunk) || __builtin_mul_overflow(chunk, size_t(times), &total)) {
        zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("repeated sequence is too long"));
    }
    return total;
}

void zv_seq_multiply(const void *items, size_t item_size, size_t len, size_t times, void *dest) {
    size_t chunk = item_size * len;
    auto *d = static_cast<byte *>(dest);
    for (size_t k = 0; k < times; ++k) {
        // The source may already be the first chunk of dest, when a sequence is repeated in place;
        // that chunk needs no copy.
        if (d + k * chunk != items) {
            memmove(d + k * chunk, items, chunk);
        }
    }
}

namespace {

// LESS/LESS_EQUAL become MORE/MORE_EQUAL with the operands swapped.
bool normalise_op(zv_binary_op_t *op) {
    if (*op == ZV_BINARY_OP_LESS) {
        *op = ZV_BINARY_OP_MORE;
        return true;
    }
    if (*op == ZV_BINARY_OP_LESS_EQUAL) {
        *op = ZV_BINARY_OP_MORE_EQUAL;
        return true;
    }
    return false;
}

// Used once the common prefix has proved equal. Only normalised operators may come in, as the
// default case stands for MORE_EQUAL.
bool len_verdict(zv_binary_op_t op, size_t alen, size_t blen) {
    switch (op) {
        case ZV_BINARY_OP_EQUAL: return alen == blen;
        case ZV_BINARY_OP_NOT_EQUAL: return alen != blen;
        case ZV_BINARY_OP_MORE: return alen > blen;
        default: return alen >= blen;  // MORE_EQUAL
    }
}

}  // namespace

bool zv_seq_cmp_bytes(zv_binary_op_t op, const byte *a, size_t alen, const byte *b, size_t blen) {
    if (op == ZV_BINARY_OP_EQUAL && alen != blen) {
        return false;
    }
    if (op == ZV_BINARY_OP_NOT_EQUAL && alen != blen) {
        return true;
    }
    // "abc" < "abd" is worked out as "abd" > "abc", so the lengths must be swapped along with the
    // pointers.
    if (normalise_op(&op)) {
        std::swap(a, b);
        std::swap(alen, blen);
    }
    size_t n = alen < blen ? alen : blen;
    int c = n == 0 ? 0 : memcmp(a, b, n);
    if (c != 0) {
        switch (op) {
            case ZV_BINARY_OP_EQUAL: return false;
            case ZV_BINARY_OP_NOT_EQUAL: return true;
            // At a differing byte MORE and MORE_EQUAL have the same answer.
            default: return c > 0;
        }
    }
    return len_verdict(op, alen, blen);
}

bool zv_seq_cmp_objs(zv_binary_op_t op, const zv_obj_t *a, size_t alen, const zv_obj_t *b, size_t blen) {
    if (op == ZV_BINARY_OP_EQUAL && alen != blen) {
        return false;
    }
    if (op == ZV_BINARY_OP_NOT_EQUAL && alen != blen) {
        return true;
    }
    if (normalise_op(&op)) {
        std::swap(a, b);
        std::swap(alen, blen);
    }
    zv_cstack_check();  // nested sequences compare recursively
    for (size_t i = 0; i < alen && i < blen; ++i) {
        zv_obj_t x = a[i], y = b[i];
        // Identity counts as equality, so an object that does not equal itself, such as a NaN,
        // still matches here.
        if (x == y || zv_obj_equal(x, y)) {
            continue;
        }
        switch (op) {
            case ZV_BINARY_OP_EQUAL: return false;
            case ZV_BINARY_OP_NOT_EQUAL: return true;
            // The first unequal pair settles the order: [1, 2] < [1, 3] becomes [1, 3] > [1, 2]
            // and then 3 > 2.
            default: return zv_obj_is_true(zv_binary_op(op, x, y));
        }
    }
    return len_verdict(op, alen, blen);
}

size_t zv_seq_clamp_index(zv_obj_t index, size_t len, size_t deflt) {
    if (index == ZV_OBJ_NULL || index == zv_const_none) {
        return deflt;
    }
    zv_bound_slice_t b;
    // The index is resolved as the start of a temporary slice, so it follows slice rules: for
    // length 5, -2 gives 3, 9 gives 5 and -9 gives 0.
    zv_obj_slice_t s = {{&zv_type_slice}, index, zv_const_none, zv_const_none};
    zv_obj_slice_indices(zv_obj_from_ptr(&s), zv_int_t(len), &b);
    return size_t(b.start);
}

// args[1] is the value sought, args[2] and args[3] the optional start and stop. An empty range,
// like a missing value, ends in ValueError.
zv_obj_t zv_seq_index_obj(const zv_obj_t *items, size_t len, size_t n_args, const zv_obj_t *args) {
    size_t start = n_args > 2 ? zv_seq_clamp_index(args[2], len, 0) : 0;
    size_t stop = n_args > 3 ? zv_seq_clamp_index(args[3], len, len) : len;
    for (size_t i = start; i < stop && i < len; ++i) {
        if (items[i] == args[1] || zv_obj_equal(items[i], args[1])) {
            return zv_obj_new_int(zv_int_t(i));
        }
    }
    zv_raise_ValueError(ZV_ERROR_TEXT("object not in sequence"));
}

zv_obj_t zv_seq_count_obj(const zv_obj_t *items, size_t len, zv_obj_t value) {
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        // Matches by identity or equality, as in zv_seq_index_obj, so both agree on what is
        // present.
        if (items[i] == value || zv_obj_equal(items[i], value)) {
            ++n;
        }
    }
    return zv_obj_new_int(zv_int_t(n));
}
