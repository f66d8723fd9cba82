// range(start, stop, step): length, indexing, slicing, containment and iteration,
// all computed in 64 bits.
#include "py/objrange.h"

#include "py/argcheck.h"
#include "py/nlr.h"
#include "py/objfun.h"
#include "py/objslice.h"
#include "py/objtuple.h"
#include "py/runtime.h"

long long zv_obj_get_int64(zv_obj_t o) {
    zv_int_t v;
    // Tried first, so an object offering an integer index is replaced by that integer before the
    // tests below.
    if (zv_obj_t n = zv_obj_index_maybe(o); n != ZV_OBJ_NULL) {
        o = n;
    }
    if (zv_obj_is_small_int(o) || zv_obj_is_bool(o)) {
        zv_obj_get_int_maybe(o, &v);
        return v;
    }
    if (!zv_obj_is_int(o)) {
        // __index__-style objects and non-integers go the usual way (TypeError)
        return zv_obj_get_int(o);
    }
    // hi (signed, must fit a word) * 2^32 + mid * 2^16 + lo
    zv_obj_t hi_o = zv_binary_op(ZV_BINARY_OP_RSHIFT, o, zv_obj_new_small_int(32));
    zv_int_t hi;
    if (!zv_obj_is_small_int(hi_o)) {
        if (zv_obj_is_true(zv_binary_op(ZV_BINARY_OP_MORE, hi_o, zv_obj_new_int(INTPTR_MAX))) ||
            zv_obj_is_true(zv_binary_op(ZV_BINARY_OP_LESS, hi_o, zv_obj_new_int(INTPTR_MIN)))) {
            zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("Python int too large to convert to C long long"));
        }
    }
    hi = zv_obj_get_int(hi_o);
    // The masks leave mid and lo in 0..65535 even for negative numbers, so only hi carries the
    // sign. For 2^33 + 5 the pieces are 2, 0 and 5; for -1 they are -1, 65535 and 65535.
    zv_obj_t mask = zv_obj_new_small_int(0xffff);
    zv_int_t mid = zv_obj_get_int(zv_binary_op(ZV_BINARY_OP_AND,
        zv_binary_op(ZV_BINARY_OP_RSHIFT, o, zv_obj_new_small_int(16)), mask));
    zv_int_t lo = zv_obj_get_int(zv_binary_op(ZV_BINARY_OP_AND, o, mask));
    // Joined as unsigned, because left-shifting a negative signed value is not well defined in
    // older language versions. The final cast brings the sign back.
    return (long long)((unsigned long long)(long long)hi << 32 | (unsigned long long)mid << 16 | (unsigned long long)lo);
}

// The inverse of zv_obj_get_int64. A value that fits a word is converted directly; a wider one is
// assembled with integer object arithmetic.
zv_obj_t zv_obj_new_int64(long long v) {
    if (v >= INTPTR_MIN && v <= INTPTR_MAX) {
        return zv_obj_new_int(zv_int_t(v));
    }
    unsigned long long u = (unsigned long long)v;
    // Builds from the top in two 16-bit steps, so each added piece is a small int. For
    // 0x123456789, hi is 1; adding 0x2345 gives 0x12345, and adding 0x6789 gives the full value.
    // The right shift keeps the sign in hi, and the lower pieces are only ever added.
    zv_obj_t r = zv_obj_new_int(zv_int_t(v >> 32));
    r = zv_binary_op(ZV_BINARY_OP_LSHIFT, r, zv_obj_new_small_int(16));
    r = zv_binary_op(ZV_BINARY_OP_ADD, r, zv_obj_new_small_int(zv_int_t((u >> 16) & 0xffff)));
    r = zv_binary_op(ZV_BINARY_OP_LSHIFT, r, zv_obj_new_small_int(16));
    return zv_binary_op(ZV_BINARY_OP_ADD, r, zv_obj_new_small_int(zv_int_t(u & 0xffff)));
}

// Counts the items as the distance divided by the step, rounded up. range(0, 10, 3) has distance
// 10, and 9 / 3 + 1 = 4 items: 0, 3, 6, 9. The result can exceed the signed maximum, up to 2^64 -
// 1, so callers must check before casting it. step must not be 0.
unsigned long long zv_obj_range_len(const zv_obj_range_t *r) {
    // unsigned differences: stop - start may not fit a signed 64-bit value
    if (r->step > 0) {
        if (r->stop <= r->start) {
            return 0;
        }
        unsigned long long diff = (unsigned long long)r->stop - (unsigned long long)r->start;
        return (diff - 1) / (unsigned long long)r->step + 1;
    }
    if (r->stop >= r->start) {
        return 0;
    }
    unsigned long long diff = (unsigned long long)r->start - (unsigned long long)r->stop;
    // Negated as unsigned, so the most negative step gives 2^63 instead of overflowing. The early
    // return leaves diff at least 1, so diff - 1 can't wrap.
    return (diff - 1) / (0ULL - (unsigned long long)r->step) + 1;
}

namespace {

zv_obj_range_t *as_range(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_range_t>(o); }

// The item at index i (0 <= i < len): within [start, stop), so it fits 64 bits.
long long range_item(const zv_obj_range_t *r, unsigned long long i) {
    // Product and sum may wrap modulo 2^64 and still come out right, which is also how negative
    // steps work: start 10, step -3 and i = 2 give 4.
    return (long long)((unsigned long long)r->start + i * (unsigned long long)r->step);
}

[[noreturn]] void range_too_long() {
    zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("range too large"));
}

// The step must already be known to be nonzero, since the length is a division by it and the
// iterators go by its sign. It is not checked here.
zv_obj_t new_range(long long start, long long stop, long long step) {
    auto *r = zv_obj_malloc<zv_obj_range_t>(&zv_type_range);
    r->start = start;
    r->stop = stop;
    r->step = step;
    return zv_obj_from_ptr(r);
}

zv_obj_t range_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    zv_arg_check_num(n_args, n_kw, 1, 3, false);
    long long start = 0, stop, step = 1;
    // A lone argument is the stop, with start 0 and step 1, so the arguments can't be read by
    // position alone.
    if (n_args == 1) {
        stop = zv_obj_get_int64(args[0]);
    } else {
        start = zv_obj_get_int64(args[0]);
        stop = zv_obj_get_int64(args[1]);
        if (n_args == 3) {
            step = zv_obj_get_int64(args[2]);
            if (step == 0) {
                zv_raise_ValueError(ZV_ERROR_TEXT("range() arg 3 must not be zero"));
            }
        }
    }
    return new_range(start, stop, step);
}

void range_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_obj_range_t *r = as_range(o);
    zv_print_str(print, "range(");
    zv_obj_print_helper(print, zv_obj_new_int64(r->start), PRINT_REPR);
    zv_print_str(print, ", ");
    zv_obj_print_helper(print, zv_obj_new_int64(r->stop), PRINT_REPR);
    // A step of 1 is left out, even if it was given explicitly.
    if (r->step != 1) {
        zv_print_str(print, ", ");
        zv_obj_print_helper(print, zv_obj_new_int64(r->step), PRINT_REPR);
    }
    zv_print_str(print, ")");
}

zv_obj_t range_unary_op(zv_unary_op_t op, zv_obj_t o) {
    zv_obj_range_t *r = as_range(o);
    switch (op) {
        // Works for lengths that len() refuses, since only emptiness matters.
        case ZV_UNARY_OP_BOOL: return zv_obj_new_bool(zv_obj_range_len(r) > 0);
        case ZV_UNARY_OP_LEN: {
            unsigned long long n = zv_obj_range_len(r);
            // A length must fit a signed word. Such a range can still be iterated and tested for
            // membership.
            if (n > (unsigned long long)INTPTR_MAX) {
                range_too_long();
            }
            return zv_obj_new_int(zv_int_t(n));
        }
        case ZV_UNARY_OP_HASH: {
            // equal ranges hash alike: by (len, first, step) with the unused parts dropped
            unsigned long long n = zv_obj_range_len(r);
            zv_obj_t t[3] = {zv_obj_new_int64((long long)n), zv_const_none, zv_const_none};
            if (n > 0) {
                t[1] = zv_obj_new_int64(r->start);
            }
            // The step of a one-item range has no effect on its contents, so range(5, 6) and
            // range(5, 100, 200) both hash as (1, 5, None). This must stay in line with
            // range_equal.
            if (n > 1) {
                t[2] = zv_obj_new_int64(r->step);
            }
            // The mask keeps the result non-negative and within a small int.
            return zv_obj_new_int(zv_int_t(zv_obj_hash(zv_obj_new_tuple(3, t)) & ZV_SMALL_INT_MAX));
        }
        default: return ZV_OBJ_NULL;
    }
}

// Compares the items produced, not the arguments. stop is deliberately absent: range(0, 3, 2) and
// range(0, 4, 2) both hold 0 and 2, so they are equal. Two empty ranges are equal whatever their
// bounds.
bool range_equal(const zv_obj_range_t *a, const zv_obj_range_t *b) {
    unsigned long long n = zv_obj_range_len(a);
    if (n != zv_obj_range_len(b)) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    return a->start == b->start && (n == 1 || a->step == b->step);
}

// The value as 64 bits, or false when it is an integer beyond them.
bool try_get_int64(zv_obj_t o, long long *out) {
    nlr_buf_t nlr;
    // nlr_push returns 0 on the first pass and returns again with nonzero when something raises.
    if (nlr_push(&nlr) == 0) {
        *out = zv_obj_get_int64(o);
        // Must run before the normal return, because the jump buffer is in this stack frame and
        // would otherwise stay registered after the frame is gone.
        nlr_pop();
        return true;
    }
    zv_obj_t exc = static_cast<zv_obj_t>(nlr.ret_val);
    // Only the overflow turns into false. Anything else, such as a TypeError, is raised again for
    // the outer handler.
    if (!zv_obj_exception_match(exc, &zv_type_OverflowError)) {
        nlr_jump(nlr.ret_val);
    }
    return false;
}

bool range_contains(const zv_obj_range_t *r, zv_obj_t value) {
    // Integers need no scan: test the bounds, then whether the distance from start is a multiple
    // of the step. In range(10, 0, -3), 4 is 6 away and 6 % 3 = 0, so it is an item; 5 is 5 away
    // and is not. The bounds come first so the distance can't be negative, and they also reject
    // everything for an empty range.
    if (zv_obj_is_int(value) || zv_obj_is_bool(value)) {
        long long x;
        if (!try_get_int64(value, &x)) {
            return false;  // beyond 64 bits: outside any range
        }
        unsigned long long off, ustep;
        if (r->step > 0) {
            if (x < r->start || x >= r->stop) {
                return false;
            }
            off = (unsigned long long)x - (unsigned long long)r->start;
            ustep = (unsigned long long)r->step;
        } else {
            if (x > r->start || x <= r->stop) {
                return false;
            }
            off = (unsigned long long)r->start - (unsigned long long)x;
            ustep = 0ULL - (unsigned long long)r->step;
        }
        return off % ustep == 0;
    }
    // other values (floats, objects with __eq__): compare with each item
    unsigned long long n = zv_obj_range_len(r);
    // Takes time in proportion to the length for a value that is absent, and may run the value's
    // own comparison code for each item.
    for (unsigned long long i = 0; i < n; ++i) {
        if (zv_obj_equal(zv_obj_new_int64(range_item(r, i)), value)) {
            return true;
        }
    }
    return false;
}

zv_obj_t range_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    zv_obj_range_t *r = as_range(lhs);
    switch (op) {
        case ZV_BINARY_OP_EQUAL:
            // The exact type is tested before the cast, so comparing with another kind of object
            // gives False without reading it as a range.
            return zv_obj_new_bool(zv_obj_is_exact_type(rhs, &zv_type_range) && range_equal(r, as_range(rhs)));
        case ZV_BINARY_OP_CONTAINS:
            return zv_obj_new_bool(range_contains(r, rhs));
        default: return ZV_OBJ_NULL;
    }
}

// One slice bound as a 64-bit index resolved against len (the slice-normalisation rules
// with 64-bit lengths).
long long slice_bound(zv_obj_t o, long long deflt, long long len, bool neg_step) {
    // The default is returned before any adjustment. With a negative step it can be -1, meaning
    // one before the first item, and adding len would turn it into the last item.
    if (o == zv_const_none) {
        return deflt;
    }
    long long x;
    o = zv_obj_index_maybe(o);
    if (o == ZV_OBJ_NULL) {
        zv_raise_TypeError(ZV_ERROR_TEXT("slice indices must be integers or None or have an __index__ method"));
    }
    // -len - 1 is still negative after len is added below, so it clamps low, while len clamps
    // high.
    if (!try_get_int64(o, &x)) {
        // beyond 64 bits: clamps like any out-of-range bound
        x = zv_obj_is_true(zv_binary_op(ZV_BINARY_OP_LESS, o, zv_obj_new_small_int(0))) ? -len - 1 : len;
    }
    // With len 5, -2 becomes 3, and -9 becomes -4, which clamps to 0, or to -1 for a negative
    // step. On the high side, 7 becomes 5, or 4 for a negative step. The results span -1..len, as
    // value_at requires.
    if (x < 0) {
        x += len;
        if (x < 0) {
            x = neg_step ? -1 : 0;
        }
    } else if (x >= len) {
        x = neg_step ? len - 1 : len;
    }
    return x;
}

// start + i * step for a normalised slice index i in -1..len: only the two ends can
// leave the range's span, by one step.
long long value_at(const zv_obj_range_t *r, long long i, long long len) {
    long long v;
    if (i >= 0 && i < len) {
        return range_item(r, (unsigned long long)i);
    }
    // Each end is formed by one checked addition or subtraction from a real item, since i * step
    // could wrap unnoticed. Index -1 is start - step and index len is the last item plus step: for
    // range(0, 10, 3) these are -3 and 12. Reaching i == 0 here means the range is empty, and
    // start itself is the answer.
    bool overflow = i < 0 ? __builtin_sub_overflow(r->start, r->step, &v)
                          : i == 0 ? (v = r->start, false)
                                   : __builtin_add_overflow(range_item(r, (unsigned long long)(len - 1)), r->step, &v);
    if (overflow) {
        range_too_long();
    }
    return v;
}

zv_obj_t range_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    // The sentinel marks a read. A store or delete gets null, meaning the operation is not
    // supported.
    if (value != ZV_OBJ_SENTINEL) {
        return ZV_OBJ_NULL;
    }
    zv_obj_range_t *r = as_range(self);
    unsigned long long n = zv_obj_range_len(r);
    // Indices are signed from here on, so a longer range can't be indexed or sliced at all.
    if (n > (unsigned long long)INT64_MAX) {
        range_too_long();
    }
    long long len = (long long)n;
    if (zv_obj_is_slice(index)) {
        auto *s = zv_obj_to_ptr<zv_obj_slice_t>(index);
        long long step = 1;
        if (s->step != zv_const_none) {
            step = zv_obj_get_int64(s->step);
            if (step == 0) {
                zv_raise_ValueError(ZV_ERROR_TEXT("slice step cannot be zero"));
            }
        }
        bool neg = step < 0;
        // A slice is a new range and no items are copied. range(0, 10, 3)[::-1] has len 4, so
        // start is index 3 and stop index -1; these map to 9 and -3, and the step becomes -3,
        // giving range(9, -3, -3): 9, 6, 3, 0.
        long long start = slice_bound(s->start, neg ? len - 1 : 0, len, neg);
        long long stop = slice_bound(s->stop, neg ? -1 : len, len, neg);
        long long new_step;
        if (__builtin_mul_overflow(r->step, step, &new_step)) {
            range_too_long();
        }
        return new_range(value_at(r, start, len), value_at(r, stop, len), new_step);
    }
    long long i;
    zv_obj_t as_int = zv_obj_index_maybe(index);
    if (as_int == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("range indices must be integers or slices, not %s"),
                          zv_obj_get_type_str(index));
    }
    // An index too large to convert is reported as out of range, not as an overflow.
    if (!try_get_int64(as_int, &i)) {
        zv_raise_IndexError(ZV_ERROR_TEXT("range object index out of range"));
    }
    if (i < 0) {
        i += len;
    }
    if (i < 0 || i >= len) {
        zv_raise_IndexError(ZV_ERROR_TEXT("range object index out of range"));
    }
    return zv_obj_new_int64(range_item(r, (unsigned long long)i));
}

void range_attr(zv_obj_t self, qstr attr, zv_obj_t *dest) {
    // Returning with dest[0] still set leaves a store or delete unperformed, so the three
    // attributes are read-only.
    if (dest[0] != ZV_OBJ_NULL) {
        return;
    }
    zv_obj_range_t *r = as_range(self);
    switch (attr) {
        case ZV_QSTR_start: dest[0] = zv_obj_new_int64(r->start); break;
        case ZV_QSTR_stop: dest[0] = zv_obj_new_int64(r->stop); break;
        case ZV_QSTR_step: dest[0] = zv_obj_new_int64(r->step); break;
        default: break;
    }
}

// Word-sized ranges: cur/stop/step as machine integers, next value formed in 64 bits
// so a step past the word limit ends the iteration instead of wrapping.
struct range_it_t {
    zv_obj_base_t base;
    zv_int_t cur;
    zv_int_t stop;
    zv_int_t step;
};
static_assert(sizeof(range_it_t) <= sizeof(zv_obj_iter_buf_t));

// The end test comes before the value is produced, so an empty range yields nothing, and calling
// again after the end keeps giving the stop marker.
zv_obj_t range_it_iternext(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<range_it_t>(self);
    if ((it->step > 0 && it->cur < it->stop) || (it->step < 0 && it->cur > it->stop)) {
        zv_obj_t r = zv_obj_new_int(it->cur);
        long long next = (long long)it->cur + it->step;
        // Setting cur to stop makes both end tests false. With a 32-bit word, range(2147483646,
        // 2147483647, 5) yields its one item, then the next value 2147483651 doesn't fit and the
        // iteration ends.
        it->cur = next > INTPTR_MAX || next < INTPTR_MIN ? it->stop : zv_int_t(next);
        return r;
    }
    return ZV_OBJ_STOP_ITERATION;
}

// Any other range: the range itself and the next index (64 bits) fill the buffer.
struct range_it64_t {
    zv_obj_base_t base;
    // Keeps the range referenced while the iterator exists, since each item is computed from it.
    zv_obj_t range;
    unsigned long long index;
};
static_assert(sizeof(range_it64_t) <= sizeof(zv_obj_iter_buf_t));

zv_obj_t range_it64_iternext(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<range_it64_t>(self);
    zv_obj_range_t *r = as_range(it->range);
    if (it->index < zv_obj_range_len(r)) {
        // The index is advanced after use and stops at the length, which itself fits the type, so
        // it can't wrap round to 0.
        return zv_obj_new_int64(range_item(r, it->index++));
    }
    return ZV_OBJ_STOP_ITERATION;
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_range_it, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT, iternext, range_it_iternext);
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_range_it64, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT, iternext,
    range_it64_iternext);

namespace {

bool fits_word(long long v) { return v >= INTPTR_MIN && v <= INTPTR_MAX; }

zv_obj_t range_iter_from(zv_obj_t range, zv_obj_iter_buf_t *iter_buf) {
    zv_obj_range_t *r = as_range(range);
    // All three must fit: a large step with small bounds also needs the index-based form. The
    // choice affects speed and storage, not the values produced.
    if (fits_word(r->start) && fits_word(r->stop) && fits_word(r->step)) {
        range_it_t *it = iter_buf != nullptr ? reinterpret_cast<range_it_t *>(iter_buf)
                                              : zv_obj_malloc<range_it_t>(&zv_type_range_it);
        // Written even after allocation, because a caller's buffer has no type yet.
        it->base.type = &zv_type_range_it;
        it->cur = zv_int_t(r->start);
        it->stop = zv_int_t(r->stop);
        it->step = zv_int_t(r->step);
        return zv_obj_from_ptr(it);
    }
    range_it64_t *it = iter_buf != nullptr ? reinterpret_cast<range_it64_t *>(iter_buf)
                                            : zv_obj_malloc<range_it64_t>(&zv_type_range_it64);
    it->base.type = &zv_type_range_it64;
    it->range = range;
    it->index = 0;
    return zv_obj_from_ptr(it);
}

zv_obj_t range_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) { return range_iter_from(o, iter_buf); }

zv_obj_t range_count(zv_obj_t self, zv_obj_t value) {
    zv_obj_range_t *r = as_range(self);
    // Items are distinct, since the step is never 0, so an integer occurs at most once and
    // membership is the count. Other values are compared with every item and may match more than
    // once.
    if (zv_obj_is_int(value) || zv_obj_is_bool(value)) {
        return zv_obj_new_small_int(range_contains(r, value) ? 1 : 0);
    }
    size_t c = 0;
    unsigned long long n = zv_obj_range_len(r);
    for (unsigned long long i = 0; i < n; ++i) {
        c += zv_obj_equal(zv_obj_new_int64(range_item(r, i)), value);
    }
    return zv_obj_new_int(zv_int_t(c));
}
ZV_DEFINE_CONST_FUN_OBJ_2(range_count_obj, range_count);

zv_obj_t range_index(zv_obj_t self, zv_obj_t value) {
    zv_obj_range_t *r = as_range(self);
    // The membership test guarantees that the distance divides evenly, so the quotient is the
    // position: in range(10, 0, -3), 4 is at 6 / 3 = 2.
    if ((zv_obj_is_int(value) || zv_obj_is_bool(value)) && range_contains(r, value)) {
        long long x = zv_obj_get_int64(value);
        unsigned long long off = r->step > 0 ? (unsigned long long)x - (unsigned long long)r->start
                                             : (unsigned long long)r->start - (unsigned long long)x;
        unsigned long long ustep = r->step > 0 ? (unsigned long long)r->step : 0ULL - (unsigned long long)r->step;
        return zv_obj_new_int64((long long)(off / ustep));
    }
    // An integer that failed the membership test skips the scan and goes straight to the
    // ValueError.
    if (!zv_obj_is_int(value) && !zv_obj_is_bool(value)) {
        unsigned long long n = zv_obj_range_len(r);
        for (unsigned long long i = 0; i < n; ++i) {
            if (zv_obj_equal(zv_obj_new_int64(range_item(r, i)), value)) {
                return zv_obj_new_int64((long long)i);
            }
        }
    }
    zv_raise_ValueError(ZV_ERROR_TEXT("value is not in range"));
}
ZV_DEFINE_CONST_FUN_OBJ_2(range_index_obj, range_index);

const zv_rom_map_elem_t range_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_count), ZV_ROM_PTR(&range_count_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_index), ZV_ROM_PTR(&range_index_obj)},
};
ZV_DEFINE_CONST_DICT(range_locals_dict, range_locals_table);

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_range, ZV_QSTR_range, ZV_TYPEFLAG_FINAL, make_new, range_make_new,
    print, range_print, unary_op, range_unary_op, binary_op, range_binary_op, attr, range_attr,
    subscr, range_subscr, iter, range_getiter, locals_dict, &range_locals_dict);

// Returns an iterator over a new range running backwards. range(0, 10, 3) becomes start 9, stop
// -3, step -3.
zv_obj_t zv_obj_range_reversed(zv_obj_t range) {
    zv_obj_range_t *r = as_range(range);
    unsigned long long n = zv_obj_range_len(r);
    // Handled apart because n - 1 would wrap for an empty range and there is no last item to start
    // from.
    if (n == 0) {
        return range_iter_from(new_range(0, 0, 1), nullptr);
    }
    // last item down to first, stopping one step beyond the first
    long long last = range_item(r, n - 1);
    long long stop, step;
    // Both subtractions are checked: one step before start may lie outside 64 bits, and the most
    // negative step has no positive counterpart. Either case raises OverflowError, so a range
    // starting at the 64-bit minimum with step 1 can't be reversed here.
    if (__builtin_sub_overflow(r->start, r->step, &stop) || __builtin_sub_overflow(0LL, r->step, &step)) {
        range_too_long();
    }
    // No buffer is passed, so the iterator is allocated on the heap and can be returned.
    return range_iter_from(new_range(last, stop, step), nullptr);
}
