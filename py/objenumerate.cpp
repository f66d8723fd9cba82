// enumerate(iterable, start=0): (count, item) pairs.
#include "py/argcheck.h"
#include "py/runtime.h"
#include "py/sequence.h"

namespace {

// Each step asks iter for an item and pairs it with cur, then moves cur on, so the object holds
// the whole state of the iteration and nothing is read ahead.
struct enumerate_t {
    zv_obj_base_t base;
    zv_obj_t iter;
    zv_obj_t cur;  // an int object: the count may outgrow a small int
};

zv_obj_t enumerate_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    static const zv_arg_t allowed[] = {
        {ZV_QSTR_iterable, ZV_ARG_OBJ | ZV_ARG_REQUIRED, {.u_obj = ZV_OBJ_NULL}},
        {ZV_QSTR_start, ZV_ARG_OBJ, {.u_rom_obj = zv_obj_new_small_int(0)}},
    };
    zv_arg_val_t vals[2];
    zv_arg_parse_all_kw_array(n_args, n_kw, args, 2, allowed, vals);
    // Checked before anything is allocated or iterated. A start of 2.5 raises TypeError here
    // instead of failing at the first addition.
    if (!zv_obj_is_int(vals[1].u_obj)) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("'%s' object cannot be interpreted as an integer"),
            zv_obj_get_type_str(vals[1].u_obj));
    }
    auto *e = zv_obj_malloc<enumerate_t>(type);
    e->iter = zv_getiter(vals[0].u_obj, nullptr);
    e->cur = vals[1].u_obj;
    return zv_obj_from_ptr(e);
}

zv_obj_t enumerate_iternext(zv_obj_t self) {
    auto *e = zv_obj_to_ptr<enumerate_t>(self);
    // When the source ends, the count is left as it is and no tuple is built.
    zv_obj_t item = zv_iternext_allow_raise(e->iter);
    if (item == ZV_OBJ_STOP_ITERATION) {
        return ZV_OBJ_STOP_ITERATION;
    }
    zv_obj_t pair[2] = {e->cur, item};
    // The generic add replaces cur with a new int object when needed; the pair already holds the
    // old count.
    e->cur = zv_binary_op(ZV_BINARY_OP_ADD, e->cur, zv_obj_new_small_int(1));
    return zv_obj_new_tuple(2, pair);
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_enumerate, ZV_QSTR_enumerate, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    make_new, enumerate_make_new, iternext, enumerate_iternext);
