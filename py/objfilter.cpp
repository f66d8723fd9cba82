// filter(function, iterable): the items the function (or, for None, the item) finds true.
#include "py/argcheck.h"
#include "py/runtime.h"
#include "py/sequence.h"

namespace {

// Lazily yields the items that pass a test. The constructor stores the test and an iterator over
// the second argument, and each next step pulls items until one passes or the source stops.
struct filter_t {
    zv_obj_base_t base;
    zv_obj_t fun;
    zv_obj_t iter;
};

zv_obj_t filter_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_arg_check_num(n_args, n_kw, 2, 2, false);
    auto *f = zv_obj_malloc<filter_t>(type);
    f->fun = args[0];
    f->iter = zv_getiter(args[1], nullptr);
    return zv_obj_from_ptr(f);
}

zv_obj_t filter_iternext(zv_obj_t self) {
    auto *f = zv_obj_to_ptr<filter_t>(self);
    for (;;) {
        zv_obj_t x = zv_iternext_allow_raise(f->iter);
        if (x == ZV_OBJ_STOP_ITERATION) {
            return ZV_OBJ_STOP_ITERATION;
        }
        // With None as the function the item itself is tested; either way the item is returned,
        // not the verdict.
        zv_obj_t verdict = f->fun == zv_const_none ? x : zv_call_function_1(f->fun, x);
        if (zv_obj_is_true(verdict)) {
            return x;
        }
    }
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_filter, ZV_QSTR_filter, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    make_new, filter_make_new, iternext, filter_iternext);
