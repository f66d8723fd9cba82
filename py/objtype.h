// User classes and instances, the lookup order, special-method dispatch, super,
// property/staticmethod/classmethod and the subclass tests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/map.h"
#include "py/obj.h"
#include "py/objfun.h"

// An instance of a user class; subobj has one slot when the class has a native base
// other than object (holding the native-base initialiser until the part is built).
struct zv_obj_instance_t {
    zv_obj_base_t base;
    zv_map_t members;
    zv_obj_t subobj[];
};

extern const zv_obj_type_t zv_type_staticmethod;
extern const zv_obj_type_t zv_type_classmethod;
extern const zv_obj_type_t zv_type_property;
extern const zv_obj_type_t zv_type_super;

// staticmethod and classmethod records.
struct zv_obj_static_class_method_t {
    zv_obj_base_t base;
    zv_obj_t fun;
};
struct zv_obj_property_t {
    zv_obj_base_t base;
    zv_obj_t proxy[3];  // getter, setter, deleter; None when absent
};

struct zv_obj_class_lookup_t {
    zv_obj_t obj;         // instance, or the type when is_type
    qstr attr;
    size_t slot_offset;   // 0, or offsetof(zv_obj_type_t, slot_index_<slot>)
    zv_obj_t *dest;
    bool is_type;
    // Set when the member came from a user class's own dict (what the method cache keeps).
    const zv_obj_type_t *found_in;
    zv_obj_t found_member;
};
void zv_obj_class_lookup(zv_obj_class_lookup_t *lookup, const zv_obj_type_t *type);

inline bool zv_obj_type_is_user_class(const zv_obj_type_t *t) { return (t->flags & ZV_TYPEFLAG_USER_CLASS) != 0; }
inline bool zv_obj_is_instance_type(const zv_obj_type_t *t) { return zv_obj_type_is_user_class(t); }

// Moves on with every change to a user class's dict and every new class: a cache of
// class members tagged with it is stale once it differs.
extern uint32_t method_cache_epoch;

// LOAD_METHOD on an instance of a user class without special accessors: its own
// members, then the method cache; false when neither answers (take the full lookup).
bool zv_obj_instance_load_method_fast(zv_obj_t self, qstr attr, zv_obj_t *dest);

// The attr slot of user classes.
void zv_obj_instance_attr(zv_obj_t self, qstr attr, zv_obj_t *dest);
zv_obj_t zv_obj_new_instance(const zv_obj_type_t *cls, const zv_obj_type_t **native_base);
// type(name, bases, dict).
zv_obj_t zv_obj_new_type(qstr name, zv_obj_t bases_tuple, zv_obj_t locals_dict);
zv_obj_t zv_obj_cast_to_native_base(zv_obj_t self_in, const zv_obj_type_t *native_type);
void zv_obj_assert_native_inited(zv_obj_t native_object);
bool zv_obj_is_subclass(zv_obj_t object, zv_obj_t classinfo);  // classinfo: type or tuple

extern const zv_obj_fun_builtin_var_t zv_builtin___build_class___obj;
extern const zv_obj_fun_builtin_fixed_t zv_builtin_isinstance_obj;
extern const zv_obj_fun_builtin_fixed_t zv_builtin_issubclass_obj;
// LOAD_SUPER_METHOD and super(): the method form, dest[0] null when absent.
void zv_obj_super_load_method(zv_obj_t cls, zv_obj_t obj, qstr attr, zv_obj_t *dest);
// The native part of a user-class instance (built now with no arguments if it was not
// yet), or null when the class has no native base.
zv_obj_t zv_obj_instance_get_native(zv_obj_t self);
// __getitem__, __setitem__, __delitem__, __contains__, __len__ of a native object, in
// method form, from its slots (dest untouched when the type has no such slot).
void zv_obj_native_dunder_lookup(zv_obj_t obj, qstr attr, zv_obj_t *dest);
