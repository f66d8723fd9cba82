// zip(*iterables): tuples of one item from each, ending at the shortest.
#include "py/argcheck.h"
#include "py/objfun.h"
#include "py/objtuple.h"
#include "py/runtime.h"
#include "py/sequence.h"

namespace {

// One allocation holds the object and its iterators: iters is a trailing array whose length,
// n_iters, is fixed at construction.
struct zip_t {
    zv_obj_base_t base;
    size_t n_iters;
    zv_obj_t iters[];
};

zv_obj_t zip_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_arg_check_num(n_args, n_kw, 0, ZV_OBJ_FUN_ARGS_MAX, false);
    auto *z = zv_obj_malloc_var<zip_t>(n_args * sizeof(zv_obj_t), type);
    z->n_iters = n_args;
    for (size_t i = 0; i < n_args; ++i) {
        z->iters[i] = zv_getiter(args[i], nullptr);
    }
    return zv_obj_from_ptr(z);
}

zv_obj_t zip_iternext(zv_obj_t self) {
    auto *z = zv_obj_to_ptr<zip_t>(self);
    // Without iterators the loop below would find none exhausted and zip() would yield empty
    // tuples forever, so it ends at once.
    if (z->n_iters == 0) {
        return ZV_OBJ_STOP_ITERATION;
    }
    zv_obj_t t = zv_obj_new_tuple(z->n_iters, nullptr);
    zv_obj_t *items;
    size_t n;
    zv_obj_tuple_get(t, &n, &items);
    for (size_t i = 0; i < z->n_iters; ++i) {
        // Iterators advance from left to right. When a later one ends, what earlier ones gave in
        // this round is lost: zip over [1, 2, 3] and [7] has taken the 2 when it stops.
        zv_obj_t x = zv_iternext_allow_raise(z->iters[i]);
        if (x == ZV_OBJ_STOP_ITERATION) {
            zv_obj_tuple_del(t);  // never handed out
            return ZV_OBJ_STOP_ITERATION;
        }
        items[i] = x;
    }
    return t;
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_zip, ZV_QSTR_zip, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    make_new, zip_make_new, iternext, zip_iternext);
