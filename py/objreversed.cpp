// reversed(seq): __reversed__ when the object has one, else len() and subscripts from the end.
#include "py/argcheck.h"
#include "py/nlr.h"
#include "py/objrange.h"
#include "py/runtime.h"
#include "py/sequence.h"

namespace {

struct reversed_t {
    zv_obj_base_t base;
    zv_obj_t seq;
    zv_uint_t cur_index;  // items left: the next one is seq[cur_index - 1]
};

zv_obj_t reversed_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_arg_check_num(n_args, n_kw, 1, 1, false);
    zv_obj_t seq = args[0];
    if (zv_obj_is_exact_type(seq, &zv_type_range)) {
        return zv_obj_range_reversed(seq);
    }
    zv_obj_t dest[2];
    zv_load_method_maybe(seq, ZV_QSTR___reversed__, dest);
    if (dest[0] != ZV_OBJ_NULL) {
        return zv_call_method_n_kw(0, 0, dest);
    }
    // only sequences: something with __getitem__ (dicts and sets are not reversible this way)
    const zv_obj_type_t *t = zv_obj_get_type(seq);
    zv_obj_t len = zv_obj_len_maybe(seq);
    if (len == ZV_OBJ_NULL || !ZV_OBJ_TYPE_HAS_SLOT(t, subscr) || t == &zv_type_dict) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("'%s' object is not reversible"), zv_obj_get_type_str(seq));
    }
    auto *r = zv_obj_malloc<reversed_t>(type);
    r->seq = seq;
    r->cur_index = zv_uint_t(zv_obj_get_int(len));
    return zv_obj_from_ptr(r);
}

zv_obj_t reversed_iternext(zv_obj_t self) {
    auto *r = zv_obj_to_ptr<reversed_t>(self);
    if (r->cur_index == 0) {
        return ZV_OBJ_STOP_ITERATION;
    }
    r->cur_index -= 1;
    // The sequence may have shrunk meanwhile: an index past its end ends the iteration.
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        zv_obj_t item = zv_obj_subscr(r->seq, zv_obj_new_int(zv_int_t(r->cur_index)), ZV_OBJ_SENTINEL);
        nlr_pop();
        return item;
    }
    zv_obj_t exc = static_cast<zv_obj_t>(nlr.ret_val);
    if (zv_obj_exception_match(exc, &zv_type_IndexError) || zv_obj_exception_match(exc, &zv_type_StopIteration)) {
        r->cur_index = 0;
        return ZV_OBJ_STOP_ITERATION;
    }
    nlr_jump(nlr.ret_val);
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_reversed, ZV_QSTR_reversed, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    make_new, reversed_make_new, iternext, reversed_iternext);
