// The generic iterator over o[0], o[1], ... for types that only offer len and subscript.
#include "py/obj.h"
#include "py/runtime_raise.h"

namespace {
struct getitem_iter_t {
    zv_obj_base_t base;
    zv_obj_t obj;
    size_t cur;
};
static_assert(sizeof(getitem_iter_t) <= sizeof(zv_obj_iter_buf_t), "fits the caller's iterator buffer");
}  // namespace

static zv_obj_t getitem_iternext(zv_obj_t self_in) {
    auto *self = zv_obj_to_ptr<getitem_iter_t>(self_in);
    // The length is read again at every step: the sequence may change while iterated.
    zv_int_t len = zv_obj_get_int(zv_obj_len(self->obj));
    if (len < 0 || self->cur >= size_t(len)) {
        return ZV_OBJ_STOP_ITERATION;
    }
    zv_obj_t item = zv_obj_subscr(self->obj, zv_obj_new_small_int(zv_int_t(self->cur)), ZV_OBJ_SENTINEL);
    self->cur += 1;
    return item;
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_getitem_iter, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    iternext, getitem_iternext);

zv_obj_t zv_obj_generic_subscript_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    getitem_iter_t *it = iter_buf != nullptr ? reinterpret_cast<getitem_iter_t *>(iter_buf)
                                             : zv_obj_malloc<getitem_iter_t>(&zv_type_getitem_iter);
    it->base.type = &zv_type_getitem_iter;
    it->obj = o;
    it->cur = 0;
    return zv_obj_from_ptr(it);
}
