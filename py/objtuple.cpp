// `tuple`, as far as exception arguments and fixed-length unpacking need it.
#include "py/obj.h"
#include "py/runtime_raise.h"

zv_obj_t zv_obj_new_tuple(size_t n, const zv_obj_t *items) {
    if (n == 0) {
        return zv_const_empty_tuple;
    }
    if (n > (SIZE_MAX - sizeof(zv_obj_tuple_t)) / sizeof(zv_obj_t)) {
        m_malloc_fail(SIZE_MAX);
    }
    auto *t = zv_obj_malloc_var<zv_obj_tuple_t>(n * sizeof(zv_obj_t), &zv_type_tuple);
    t->len = n;
    for (size_t i = 0; i < n; ++i) {
        t->items[i] = items != nullptr ? items[i] : zv_const_none;
    }
    return zv_obj_from_ptr(t);
}

static void tuple_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    auto *t = zv_obj_to_ptr<zv_obj_tuple_t>(o);
    bool json = (kind & 0x7f) == PRINT_JSON;
    zv_print_str(print, json ? "[" : "(");
    if ((kind & 0x7f) != PRINT_JSON) {
        kind = PRINT_REPR;
    }
    for (size_t i = 0; i < t->len; ++i) {
        if (i > 0) {
            zv_print_str(print, ", ");
        }
        zv_obj_print_helper(print, t->items[i], kind);
    }
    if (t->len == 1 && !json) {
        zv_print_str(print, ",");
    }
    zv_print_str(print, json ? "]" : ")");
}

static zv_obj_t tuple_unary_op(zv_unary_op_t op, zv_obj_t o) {
    auto *t = zv_obj_to_ptr<zv_obj_tuple_t>(o);
    switch (op) {
        case ZV_UNARY_OP_BOOL:
            return zv_obj_new_bool(t->len != 0);
        case ZV_UNARY_OP_LEN:
            return zv_obj_new_small_int(zv_int_t(t->len));
        case ZV_UNARY_OP_HASH: {
            zv_uint_t h = zv_uint_t(t->len);
            for (size_t i = 0; i < t->len; ++i) {
                h = h * 33 + zv_obj_hash(t->items[i]);
            }
            return zv_obj_new_small_int(zv_int_t(h >> 2));
        }
        default:
            return ZV_OBJ_NULL;
    }
}

static zv_obj_t tuple_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    if (op != ZV_BINARY_OP_EQUAL || !zv_obj_is_exact_type(rhs, &zv_type_tuple)) {
        return ZV_OBJ_NULL;
    }
    auto *a = zv_obj_to_ptr<zv_obj_tuple_t>(lhs);
    auto *b = zv_obj_to_ptr<zv_obj_tuple_t>(rhs);
    if (a->len != b->len) {
        return zv_const_false;
    }
    for (size_t i = 0; i < a->len; ++i) {
        if (!zv_obj_equal(a->items[i], b->items[i])) {
            return zv_const_false;
        }
    }
    return zv_const_true;
}

static zv_obj_t tuple_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    if (value != ZV_OBJ_SENTINEL) {
        return ZV_OBJ_NULL;  // immutable
    }
    auto *t = zv_obj_to_ptr<zv_obj_tuple_t>(self);
    return t->items[zv_get_index(&zv_type_tuple, t->len, index, false)];
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_tuple, ZV_QSTR_tuple, ZV_TYPEFLAG_JSON_PRINTABLE,
    print, tuple_print, unary_op, tuple_unary_op, binary_op, tuple_binary_op, subscr, tuple_subscr);

const zv_obj_tuple_t zv_const_empty_tuple_obj = {{&zv_type_tuple}, 0, {}};
