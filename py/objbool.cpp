// `bool`: False and True are immediates; operations run on the ints 0 and 1.
#include "py/obj.h"
#include "py/runtime_raise.h"

// Prints and constructs the two bool immediates itself, while every operator turns them into the
// small ints 0 and 1 and calls int's own slots, so True + True is worked out as 1 + 1.
static void bool_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    bool v = o == zv_const_true;
    // The mask drops bit 7, so a kind carrying that bit still selects the lower-case JSON
    // spelling.
    if ((kind & 0x7f) == PRINT_JSON) {
        zv_print_str(print, v ? "true" : "false");
    } else {
        zv_print_str(print, v ? "True" : "False");
    }
}

static zv_obj_t bool_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    if (n_kw != 0 || n_args > 1) {
        zv_raise_TypeError(ZV_ERROR_TEXT("function takes at most 1 argument"));
    }
    // With no argument the test short-circuits before args[0] is read, and the result is False.
    return zv_obj_new_bool(n_args == 1 && zv_obj_is_true(args[0]));
}

static zv_obj_t as_small_int(zv_obj_t o) { return zv_obj_new_small_int(o == zv_const_true ? 1 : 0); }

static zv_obj_t bool_unary_op(zv_unary_op_t op, zv_obj_t o) {
    if (op == ZV_UNARY_OP_LEN) {
        return ZV_OBJ_NULL;  // len(True) is unsupported
    }
    return ZV_OBJ_TYPE_GET_SLOT(&zv_type_int, unary_op)(op, as_small_int(o));
}

static zv_obj_t bool_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    // Each side is tested separately because either may be the bool; an operand of another type
    // reaches int's slot unchanged.
    if (zv_obj_is_bool(lhs)) {
        lhs = as_small_int(lhs);
    }
    if (zv_obj_is_bool(rhs)) {
        rhs = as_small_int(rhs);
    }
    // The generic operator dispatch arrives with the runtime; int's slot answers here.
    return ZV_OBJ_TYPE_GET_SLOT(&zv_type_int, binary_op)(op, lhs, rhs);
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_bool, ZV_QSTR_bool, ZV_TYPEFLAG_JSON_PRINTABLE | ZV_TYPEFLAG_EQ_ANY_TYPE,
    make_new, bool_make_new, print, bool_print, unary_op, bool_unary_op, binary_op, bool_binary_op,
    parent, &zv_type_int);
