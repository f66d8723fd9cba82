// `int`: small ints in the word; larger values in a word-sized stand-in object until
// arbitrary precision arrives.
#include <climits>

#include "py/obj.h"
#include "py/runtime_raise.h"

static zv_obj_t new_int_ll(long long v) {
    if (zv_small_int_fits(v)) {
        return zv_obj_new_small_int(zv_int_t(v));
    }
    auto *o = zv_obj_malloc<zv_obj_int_t>(&zv_type_int);
    o->val = v;
    return zv_obj_from_ptr(o);
}

zv_obj_t zv_obj_new_int(zv_int_t value) { return new_int_ll(value); }
zv_obj_t zv_obj_new_int_from_uint(zv_uint_t value) { return new_int_ll(static_cast<long long>(value)); }

static long long int_value(zv_obj_t o) {
    if (zv_obj_is_small_int(o)) {
        return zv_obj_small_int_value(o);
    }
    return zv_obj_to_ptr<zv_obj_int_t>(o)->val;
}

zv_int_t zv_obj_int_get_checked(zv_obj_t o) {
    long long v = int_value(o);
    if (v < INT32_MIN || v > INT32_MAX) {
        zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("overflow converting long int to machine word"));
    }
    return zv_int_t(v);
}

zv_int_t zv_hash_int64(long long v) {
    // A small int hashes to itself; wider values fold into the small range.
    if (zv_small_int_fits(v)) {
        return zv_int_t(v);
    }
    return zv_int_t(uint32_t(v ^ (v >> 32))) >> 1;
}

zv_int_t zv_obj_int_get_truncated(zv_obj_t o) { return zv_int_t(uint32_t(int_value(o))); }

static void int_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    long long v = int_value(o);
    // Up to 64 bits: the high part first when the value needs it.
    unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char buf[24];
    int n = 0;
    do {
        buf[n++] = char('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    if (v < 0) {
        buf[n++] = '-';
    }
    for (int i = 0; i < n / 2; ++i) {
        char t = buf[i];
        buf[i] = buf[n - 1 - i];
        buf[n - 1 - i] = t;
    }
    print->print_strn(print->data, buf, size_t(n));
}

static zv_obj_t int_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    if (n_kw != 0 || n_args > 2) {
        zv_raise_TypeError(ZV_ERROR_TEXT("function takes at most 2 arguments"));
    }
    if (n_args == 0) {
        return zv_obj_new_small_int(0);
    }
    if (zv_obj_is_float(args[0])) {
        zv_float_t f = zv_obj_float_get(args[0]);
        if (f != f || f >= 9.2233720e18f || f <= -9.2233720e18f) {
            zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("can't convert inf or nan to int"));
        }
        return new_int_ll(static_cast<long long>(f));
    }
    zv_int_t v;
    if (zv_obj_get_int_maybe(args[0], &v)) {
        return zv_obj_is_int(args[0]) ? args[0] : zv_obj_new_small_int(v);
    }
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("can't convert %s to int"), zv_obj_get_type_str(args[0]));
}

static zv_obj_t int_unary_op(zv_unary_op_t op, zv_obj_t o) {
    long long v = int_value(o);
    switch (op) {
        case ZV_UNARY_OP_BOOL:
            return zv_obj_new_bool(v != 0);
        case ZV_UNARY_OP_HASH:
            return zv_obj_new_small_int(zv_hash_int64(v));
        case ZV_UNARY_OP_POSITIVE:
        case ZV_UNARY_OP_INT_MAYBE:
            return o;
        case ZV_UNARY_OP_NEGATIVE:
            return new_int_ll(-v);
        case ZV_UNARY_OP_INVERT:
            return new_int_ll(~v);
        case ZV_UNARY_OP_ABS:
            return new_int_ll(v < 0 ? -v : v);
        default:
            return ZV_OBJ_NULL;
    }
}

static zv_obj_t compare(zv_binary_op_t op, int c) {
    switch (op) {
        case ZV_BINARY_OP_EQUAL:
            return zv_obj_new_bool(c == 0);
        case ZV_BINARY_OP_NOT_EQUAL:
            return zv_obj_new_bool(c != 0);
        case ZV_BINARY_OP_LESS:
            return zv_obj_new_bool(c < 0);
        case ZV_BINARY_OP_MORE:
            return zv_obj_new_bool(c > 0);
        case ZV_BINARY_OP_LESS_EQUAL:
            return zv_obj_new_bool(c <= 0);
        case ZV_BINARY_OP_MORE_EQUAL:
            return zv_obj_new_bool(c >= 0);
        default:
            return ZV_OBJ_NULL;
    }
}

static zv_obj_t int_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    if (zv_obj_is_bool(rhs)) {
        rhs = zv_obj_new_small_int(rhs == zv_const_true ? 1 : 0);
    }
    if (!zv_obj_is_int(lhs)) {
        return ZV_OBJ_NULL;
    }
    if (zv_obj_is_int(rhs)) {
        long long a = int_value(lhs);
        long long b = int_value(rhs);
        return compare(op, a < b ? -1 : a > b ? 1 : 0);
    }
    if (zv_obj_is_float(rhs)) {
        // Float's own slot compares mixed operands.
        return ZV_OBJ_TYPE_GET_SLOT(&zv_type_float, binary_op)(op, lhs, rhs);
    }
    return ZV_OBJ_NULL;
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_int, ZV_QSTR_int, ZV_TYPEFLAG_JSON_PRINTABLE,
    make_new, int_make_new, print, int_print, unary_op, int_unary_op, binary_op, int_binary_op);
