// map(function, iterable, ...): the function applied to one item from each.
#include "py/argcheck.h"
#include "py/objfun.h"
#include "py/malloc.h"
#include "py/runtime.h"
#include "py/sequence.h"

namespace {

struct map_t {
    zv_obj_base_t base;
    // At least 1, because map_make_new demands a function and one iterable, and the count fixes
    // the length of the trailing iters array.
    size_t n_iters;
    zv_obj_t fun;
    zv_obj_t iters[];
};

zv_obj_t map_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_arg_check_num(n_args, n_kw, 2, ZV_OBJ_FUN_ARGS_MAX, false);
    auto *m = zv_obj_malloc_var<map_t>((n_args - 1) * sizeof(zv_obj_t), type);
    m->n_iters = n_args - 1;
    m->fun = args[0];
    for (size_t i = 1; i < n_args; ++i) {
        // A null buffer makes each iterator a heap object, which it has to be, since it is kept
        // here after this call returns.
        m->iters[i - 1] = zv_getiter(args[i], nullptr);
    }
    return zv_obj_from_ptr(m);
}

zv_obj_t map_iternext(zv_obj_t self) {
    auto *m = zv_obj_to_ptr<map_t>(self);
    zv_obj_t one[8] = {};
    zv_obj_t *argv = m->n_iters <= 8 ? one : static_cast<zv_obj_t *>(m_malloc(m->n_iters * sizeof(zv_obj_t)));
    for (size_t i = 0; i < m->n_iters; ++i) {
        zv_obj_t x = zv_iternext_allow_raise(m->iters[i]);
        // The first iterator to run out ends the map. Items already taken in this round from
        // earlier iterators are dropped, so with inputs of 3 and 2 items the third round consumes
        // the first input's last item and yields nothing.
        if (x == ZV_OBJ_STOP_ITERATION) {
            if (argv != one) {
                m_free(argv);
            }
            return ZV_OBJ_STOP_ITERATION;
        }
        argv[i] = x;
    }
    zv_obj_t r = zv_call_function_n_kw(m->fun, m->n_iters, 0, argv);
    if (argv != one) {
        m_free(argv);
    }
    return r;
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_map, ZV_QSTR_map, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    make_new, map_make_new, iternext, map_iternext);
