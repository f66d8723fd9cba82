// slice(start, stop, step) and its resolution against a length.
#include "py/objslice.h"

#include "py/argcheck.h"
#include "py/objfun.h"
#include "py/objint.h"
#include "py/runtime.h"

namespace {

// Implements slice objects and the arithmetic that turns their three raw parts into indices a
// sequence can walk. The parts are stored exactly as given, so a bad type or a zero step surfaces
// when the slice is resolved, not when it is built. Resolution happens in zv_obj_slice_indices,
// which reads the parts through slice_part and clamps them to a length; slice.indices calls the
// same routine and wraps the result in a tuple.
zv_obj_slice_t *as_slice(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_slice_t>(o); }

void slice_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_obj_slice_t *s = as_slice(o);
    zv_print_str(print, "slice(");
    zv_obj_print_helper(print, s->start, PRINT_REPR);
    zv_print_str(print, ", ");
    zv_obj_print_helper(print, s->stop, PRINT_REPR);
    zv_print_str(print, ", ");
    zv_obj_print_helper(print, s->step, PRINT_REPR);
    zv_print_str(print, ")");
}

zv_obj_t slice_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    zv_arg_check_num(n_args, n_kw, 1, 3, false);
    // A single argument is the stop, not the start: slice(5) stores None, 5, None.
    if (n_args == 1) {
        return zv_obj_new_slice(zv_const_none, args[0], zv_const_none);
    }
    return zv_obj_new_slice(args[0], args[1], n_args == 3 ? args[2] : zv_const_none);
}

// Slices are unhashable (null for the hash), so they can never be dict keys.
zv_obj_t slice_unary_op(zv_unary_op_t op, zv_obj_t o) {
    (void)op;
    (void)o;
    return ZV_OBJ_NULL;
}

zv_obj_t slice_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    if (op != ZV_BINARY_OP_EQUAL || !zv_obj_is_slice(rhs)) {
        return ZV_OBJ_NULL;
    }
    zv_obj_slice_t *a = as_slice(lhs), *b = as_slice(rhs);
    return zv_obj_new_bool(zv_obj_equal(a->start, b->start) && zv_obj_equal(a->stop, b->stop) &&
                           zv_obj_equal(a->step, b->step));
}

void slice_attr(zv_obj_t self, qstr attr, zv_obj_t *dest) {
    if (dest[0] != ZV_OBJ_NULL) {
        return;  // read-only
    }
    zv_obj_slice_t *s = as_slice(self);
    switch (attr) {
        case ZV_QSTR_start: dest[0] = s->start; break;
        case ZV_QSTR_stop: dest[0] = s->stop; break;
        case ZV_QSTR_step: dest[0] = s->step; break;
        // An unknown name leaves dest[0] null, so the lookup finds nothing here.
        default: break;
    }
}

zv_obj_t slice_indices(zv_obj_t self, zv_obj_t length_in) {
    zv_int_t length = zv_obj_get_int(length_in);
    if (length < 0) {
        zv_raise_ValueError(ZV_ERROR_TEXT("length should not be negative"));
    }
    zv_bound_slice_t b;
    zv_obj_slice_indices(self, length, &b);
    zv_obj_t items[3] = {zv_obj_new_int(b.start), zv_obj_new_int(b.stop), zv_obj_new_int(b.step)};
    // A step beyond a machine word is used clamped but reported as given.
    zv_obj_t step = as_slice(self)->step;
    // The conversion is repeated because the slice keeps the original object, while
    // zv_obj_slice_indices hands back just the clamped word.
    if (step != zv_const_none && !zv_obj_is_int_or_bool(step)) {
        step = zv_obj_index_maybe(step);
    }
    if (zv_obj_is_exact_type(step, &zv_type_int)) {
        items[2] = step;
    }
    return zv_obj_new_tuple(3, items);
}
ZV_DEFINE_CONST_FUN_OBJ_2(slice_indices_obj, slice_indices);

const zv_rom_map_elem_t slice_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_indices), ZV_ROM_PTR(&slice_indices_obj)},
};
ZV_DEFINE_CONST_DICT(slice_locals_dict, slice_locals_table);

// A slice bound as a machine integer; None means absent.
bool slice_part(zv_obj_t o, zv_int_t *out) {
    // False leaves *out unwritten; the caller then supplies the default that suits its direction
    // of travel.
    if (o == zv_const_none) {
        return false;
    }
    zv_obj_t n = zv_obj_index_maybe(o);
    if (n == ZV_OBJ_NULL) {
        zv_raise_TypeError(ZV_ERROR_TEXT("slice indices must be integers or None or have an __index__ method"));
    }
    // These comparisons come before the narrowing below, so a bound such as 10**30 becomes
    // INTPTR_MAX and later clamps to the length.
    if (zv_obj_is_exact_type(n, &zv_type_int)) {
        // Bounds beyond a machine word clamp like any out-of-range bound.
        if (zv_obj_is_true(zv_binary_op(ZV_BINARY_OP_MORE, n, zv_obj_new_int(INTPTR_MAX)))) {
            *out = INTPTR_MAX;
            return true;
        }
        if (zv_obj_is_true(zv_binary_op(ZV_BINARY_OP_LESS, n, zv_obj_new_int(INTPTR_MIN)))) {
            *out = INTPTR_MIN;
            return true;
        }
    }
    zv_obj_get_int_maybe(n, out);
    return true;
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_slice, ZV_QSTR_slice, ZV_TYPEFLAG_FINAL, make_new, slice_make_new,
    print, slice_print, unary_op, slice_unary_op, binary_op, slice_binary_op, attr, slice_attr, locals_dict, &slice_locals_dict);

zv_obj_t zv_obj_new_slice(zv_obj_t start, zv_obj_t stop, zv_obj_t step) {
    auto *s = zv_obj_malloc<zv_obj_slice_t>(&zv_type_slice);
    s->start = start;
    s->stop = stop;
    s->step = step;
    return zv_obj_from_ptr(s);
}

void zv_obj_slice_indices(zv_obj_t slice, zv_int_t length, zv_bound_slice_t *result) {
    zv_obj_slice_t *s = as_slice(slice);
    // 64-bit intermediates: start + length must not wrap for bounds near the word limits.
    long long len = length;
    zv_int_t v;
    // v is reused for the three parts, so a value has to be taken out of it before the next
    // slice_part call.
    long long step = slice_part(s->step, &v) ? v : 1;
    if (step == 0) {
        zv_raise_ValueError(ZV_ERROR_TEXT("slice step cannot be zero"));
    }
    long long start, stop;
    // With a positive step both bounds end up in 0..len. For len 5, slice(-2, 99) gives 3 and 5,
    // while a start of -9 becomes -4 and then 0.
    if (step > 0) {
        start = slice_part(s->start, &v) ? v : 0;
        stop = slice_part(s->stop, &v) ? v : len;
        auto clamp = [len](long long x) {
            if (x < 0) {
                x += len;
                if (x < 0) {
                    x = 0;
                }
            } else if (x > len) {
                x = len;
            }
            return x;
        };
        start = clamp(start);
        stop = clamp(stop);
    } else {
        // With a negative step the bounds lie in -1..len - 1, where -1 means before the first
        // item. For len 5 a missing start gives 4 and a missing stop gives -6, which clamp turns
        // into -1; a default of plain -1 would be read as the last item, 4.
        start = slice_part(s->start, &v) ? v : len - 1;
        stop = slice_part(s->stop, &v) ? v : -1 - len;  // -1 - len becomes -1 below
        auto clamp = [len](long long x) {
            if (x < 0) {
                x += len;
                if (x < 0) {
                    x = -1;
                }
            } else if (x >= len) {
                x = len - 1;
            }
            return x;
        };
        start = clamp(start);
        stop = clamp(stop);
    }
    // The result is written after the last point that can raise, so an error leaves the caller's
    // struct untouched.
    result->start = zv_int_t(start);
    result->stop = zv_int_t(stop);
    result->step = zv_int_t(step);
}
