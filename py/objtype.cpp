// The `type` type, `object`, `NoneType` and the named singletons.
#include "py/obj.h"
#include "py/runtime_raise.h"

static void type_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_printf(print, "<class '%q'>", qstr(zv_obj_to_ptr<zv_obj_type_t>(o)->name));
}

static zv_obj_t type_call(zv_obj_t self, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    auto *type = zv_obj_to_ptr<zv_obj_type_t>(self);
    if (!ZV_OBJ_TYPE_HAS_SLOT(type, make_new)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("cannot create '%q' instances"), qstr(type->name));
    }
    return ZV_OBJ_TYPE_GET_SLOT(type, make_new)(type, n_args, n_kw, args);
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_type, ZV_QSTR_type, ZV_TYPEFLAG_NONE, print, type_print, call, type_call);

static zv_obj_t object_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)args;
    if (n_args != 0 || n_kw != 0) {
        zv_raise_TypeError(ZV_ERROR_TEXT("function doesn't take arguments"));
    }
    return zv_obj_from_ptr(zv_obj_malloc_helper(sizeof(zv_obj_base_t), type));
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_object, ZV_QSTR_object, ZV_TYPEFLAG_NONE, make_new, object_make_new);

static void none_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)o;
    zv_print_str(print, (kind & 0x7f) == PRINT_JSON ? "null" : "None");
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_NoneType, ZV_QSTR_NoneType, ZV_TYPEFLAG_JSON_PRINTABLE, print, none_print);

static void singleton_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_printf(print, "%q", zv_obj_to_ptr<zv_obj_singleton_t>(o)->name);
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_singleton, ZV_QSTR_, ZV_TYPEFLAG_NONE, print, singleton_print);

const zv_obj_singleton_t zv_const_ellipsis_obj = {{&zv_type_singleton}, ZV_QSTR_Ellipsis};
const zv_obj_singleton_t zv_const_notimplemented_obj = {{&zv_type_singleton}, ZV_QSTR_NotImplemented};
