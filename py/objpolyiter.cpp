// Iterators carrying their own next function: one type serves every built-in sequence.
#include "py/objfun.h"
#include "py/runtime.h"
#include "py/sequence.h"

namespace {

// The type has a single iternext slot, so this forwards to the function stored in the instance.
// That function receives the iterator itself and reads its obj and index from there.
zv_obj_t polymorph_iternext(zv_obj_t self) {
    return zv_obj_to_ptr<zv_obj_polymorph_iter_t>(self)->iternext(self);
}

zv_obj_t polymorph_fin_iternext(zv_obj_t self) {
    return zv_obj_to_ptr<zv_obj_polymorph_iter_with_finaliser_t>(self)->iternext(self);
}

zv_obj_t polymorph_del(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<zv_obj_polymorph_iter_with_finaliser_t>(self);
    // A null finaliser is allowed and makes __del__ do nothing.
    return it->finaliser != nullptr ? it->finaliser(self) : zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(polymorph_del_obj, polymorph_del);

const zv_rom_map_elem_t polymorph_fin_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___del__), ZV_ROM_PTR(&polymorph_del_obj)},
};
ZV_DEFINE_CONST_DICT(polymorph_fin_locals_dict, polymorph_fin_locals_table);

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_polymorph_iter, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    iternext, polymorph_iternext);
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_polymorph_iter_with_finaliser, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    iternext, polymorph_fin_iternext, locals_dict, &polymorph_fin_locals_dict);

zv_obj_t zv_obj_new_polymorph_iter(zv_iternext_fun_t iternext, zv_obj_t obj, size_t index, zv_obj_iter_buf_t *iter_buf) {
    auto *it = iter_buf != nullptr ? reinterpret_cast<zv_obj_polymorph_iter_t *>(iter_buf)
                                   : zv_obj_malloc<zv_obj_polymorph_iter_t>(&zv_type_polymorph_iter);
    // Set in both cases, since a caller's buffer arrives without a type.
    it->base.type = &zv_type_polymorph_iter;
    it->iternext = iternext;
    it->obj = obj;
    // Only stored here; advancing it and deciding when to stop is up to iternext. With a non-null
    // iter_buf the iterator lives inside that buffer, so it is valid only as long as the buffer
    // is.
    it->index = index;
    return zv_obj_from_ptr(it);
}
