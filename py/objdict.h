// dict and OrderedDict: one object type over a map, plus the keys/values/items views.
#pragma once
#include <cstddef>

#include "py/map.h"
#include "py/obj.h"

extern const zv_obj_type_t zv_type_ordereddict;
extern const zv_obj_type_t zv_type_dict_view;
// A read-only empty dict shared by everyone who needs "no entries".
extern const zv_obj_dict_t zv_const_empty_dict_obj;
#define zv_const_empty_dict (ZV_OBJ_FROM_PTR(&zv_const_empty_dict_obj))

// zv_obj_new_dict(n) lives with the call machinery (py/objfun.h); these take a dict,
// an OrderedDict or an instance of a subclass of either.
void zv_obj_dict_init(zv_obj_dict_t *dict, size_t n);  // a plain dict with room for n
zv_map_t *zv_obj_dict_get_map(zv_obj_t self);  // TypeError when self is no dict
size_t zv_obj_dict_len(zv_obj_t self);
zv_obj_t zv_obj_dict_get(zv_obj_t self, zv_obj_t key);  // KeyError(key) when absent
zv_obj_t zv_obj_dict_store(zv_obj_t self, zv_obj_t key, zv_obj_t value);
zv_obj_t zv_obj_dict_delete(zv_obj_t self, zv_obj_t key);  // KeyError(key) when absent
zv_obj_t zv_obj_dict_copy(zv_obj_t self);
bool zv_obj_is_dict_or_ordereddict(zv_obj_t o);
