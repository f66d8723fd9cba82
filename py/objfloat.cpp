// `float`: single precision boxed in the word.
#include <cmath>

#include "py/objint.h"
#include "py/parsenum.h"
#include "py/runtime_raise.h"

static void float_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_float_t f = zv_obj_float_get(o);
    // The shortest-repr formatter replaces this; 8 significant digits with a decimal
    // point so the text still reads back as a float.
    if (std::isfinite(f) && f == std::floor(f) && std::fabs(f) < 1e16f) {
        zv_print_float(print, double(f), 'f', 0, ' ', 0, 1);
    } else if (std::isnan(f)) {
        zv_print_str(print, "nan");
    } else {
        zv_print_float(print, double(f), 'g', 0, ' ', 0, 8);
    }
}

static bool get_number(zv_obj_t o, double *v) {
    if (zv_obj_is_float(o)) {
        *v = zv_obj_float_get(o);
        return true;
    }
    if (zv_obj_is_exact_type(o, &zv_type_int)) {
        *v = zv_obj_int_as_float_impl(o);  // wider than a machine word
        return true;
    }
    zv_int_t i;
    if (zv_obj_is_int(o) || zv_obj_is_bool(o)) {
        if (zv_obj_get_int_maybe(o, &i)) {
            *v = double(i);
            return true;
        }
    }
    return false;
}

static zv_obj_t float_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    if (n_kw != 0 || n_args > 1) {
        zv_raise_TypeError(ZV_ERROR_TEXT("function takes at most 1 argument"));
    }
    if (n_args == 0) {
        return zv_obj_new_float(0.0f);
    }
    if (zv_obj_is_str(args[0]) || zv_obj_is_type(args[0], &zv_type_bytes)) {
        // Text: the literal syntax with blanks around it, and inf/nan (the parser's job).
        size_t len;
        const char *text = reinterpret_cast<const char *>(zv_obj_str_get_data(args[0], &len));
        return zv_parse_num_decimal(text, len, false, false, nullptr);
    }
    double v;
    if (!get_number(args[0], &v)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("can't convert %s to float"),
                          zv_obj_get_type_str(args[0]));
    }
    return zv_obj_new_float(zv_float_t(v));
}

static zv_obj_t float_unary_op(zv_unary_op_t op, zv_obj_t o) {
    zv_float_t f = zv_obj_float_get(o);
    switch (op) {
        case ZV_UNARY_OP_BOOL:
            return zv_obj_new_bool(f != 0);
        case ZV_UNARY_OP_HASH: {
            // Integral values hash as the equal int, so 1, 1.0 and True are one key.
            if (std::isfinite(f) && f == std::floor(f)) {
                return zv_obj_new_small_int(zv_hash_integral_float(f));
            }
            return zv_obj_new_small_int(zv_int_t(zv_obj_word(o) >> 2));
        }
        case ZV_UNARY_OP_POSITIVE:
        case ZV_UNARY_OP_FLOAT_MAYBE:
            return o;
        case ZV_UNARY_OP_NEGATIVE:
            return zv_obj_new_float(-f);
        case ZV_UNARY_OP_ABS:
            return zv_obj_new_float(std::fabs(f));
        default:
            return ZV_OBJ_NULL;
    }
}

static zv_obj_t float_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    if (op <= ZV_BINARY_OP_NOT_EQUAL && zv_obj_is_float(lhs) && zv_obj_is_int_or_bool(rhs)) {
        // exact against ints of any size: the swapped comparison from the int's side
        static const zv_binary_op_t swapped[] = {ZV_BINARY_OP_MORE, ZV_BINARY_OP_LESS, ZV_BINARY_OP_EQUAL,
            ZV_BINARY_OP_MORE_EQUAL, ZV_BINARY_OP_LESS_EQUAL, ZV_BINARY_OP_NOT_EQUAL};
        return zv_obj_int_compare_float(swapped[op], rhs, zv_obj_float_get(lhs));
    }
    if (op <= ZV_BINARY_OP_NOT_EQUAL && zv_obj_is_int_or_bool(lhs) && zv_obj_is_float(rhs)) {
        return zv_obj_int_compare_float(op, lhs, zv_obj_float_get(rhs));
    }
    double a, b;
    if (!get_number(lhs, &a) || !get_number(rhs, &b)) {
        return ZV_OBJ_NULL;
    }
    switch (op) {
        case ZV_BINARY_OP_EQUAL:
            return zv_obj_new_bool(a == b);
        case ZV_BINARY_OP_NOT_EQUAL:
            return zv_obj_new_bool(a != b);
        case ZV_BINARY_OP_LESS:
            return zv_obj_new_bool(a < b);
        case ZV_BINARY_OP_MORE:
            return zv_obj_new_bool(a > b);
        case ZV_BINARY_OP_LESS_EQUAL:
            return zv_obj_new_bool(a <= b);
        case ZV_BINARY_OP_MORE_EQUAL:
            return zv_obj_new_bool(a >= b);
        default:
            return ZV_OBJ_NULL;
    }
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_float, ZV_QSTR_float,
    ZV_TYPEFLAG_JSON_PRINTABLE | ZV_TYPEFLAG_EQ_ANY_TYPE | ZV_TYPEFLAG_EQ_IRREFLEXIVE,
    make_new, float_make_new, print, float_print, unary_op, float_unary_op, binary_op, float_binary_op);
