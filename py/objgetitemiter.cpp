// Iteration of objects that only offer __getitem__: o[0], o[1], ... until IndexError
// or StopIteration.
#include "py/nlr.h"
#include "py/obj.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"

namespace {
// Walks an object by subscripting it with 0, 1, 2 and so on, keeping just the object and the next
// index between calls. IndexError or StopIteration ends the walk and clears obj, so later calls
// report the end without subscripting again; other exceptions pass on to the caller.
struct getitem_iter_t {
    zv_obj_base_t base;
    zv_obj_t obj;
    size_t cur;
};
static_assert(sizeof(getitem_iter_t) <= sizeof(zv_obj_iter_buf_t), "fits the caller's iterator buffer");
}  // namespace

static zv_obj_t getitem_iternext(zv_obj_t self_in) {
    auto *self = zv_obj_to_ptr<getitem_iter_t>(self_in);
    if (self->obj == ZV_OBJ_NULL) {
        return ZV_OBJ_STOP_ITERATION;  // ended before: stays ended
    }
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        zv_obj_t item = zv_obj_subscr(self->obj, zv_obj_new_int(zv_int_t(self->cur)), ZV_OBJ_SENTINEL);
        // The frame lives in this function's stack frame, so it must be popped before returning.
        nlr_pop();
        // Advanced only on success: after some other exception, the next call tries the same index
        // again.
        self->cur += 1;
        return item;
    }
    zv_obj_t exc = zv_obj_from_word(reinterpret_cast<zv_uint_t>(nlr.ret_val));
    if (zv_obj_exception_match(exc, &zv_type_IndexError) || zv_obj_exception_match(exc, &zv_type_StopIteration)) {
        self->obj = ZV_OBJ_NULL;
        return ZV_OBJ_STOP_ITERATION;
    }
    nlr_jump(nlr.ret_val);
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_getitem_iter, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    iternext, getitem_iternext);

zv_obj_t zv_obj_new_getitem_iter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    getitem_iter_t *it = iter_buf != nullptr ? reinterpret_cast<getitem_iter_t *>(iter_buf)
                                             : zv_obj_malloc<getitem_iter_t>(&zv_type_getitem_iter);
    // A caller's buffer arrives without a type, so it is set for both cases.
    it->base.type = &zv_type_getitem_iter;
    it->obj = o;
    it->cur = 0;
    return zv_obj_from_ptr(it);
}

zv_obj_t zv_obj_generic_subscript_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    return zv_obj_new_getitem_iter(o, iter_buf);
}
