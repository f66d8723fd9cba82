// set and frozenset over the set table.
#pragma once
#include <cstddef>

#include "py/map.h"
#include "py/obj.h"

struct zv_obj_set_t {
    zv_obj_base_t base;
    zv_set_t set;
};
extern const zv_obj_type_t zv_type_set;
extern const zv_obj_type_t zv_type_frozenset;

// A new set with room for n items, holding items[0..n) (BUILD_SET).
zv_obj_t zv_obj_new_set(size_t n, const zv_obj_t *items);
// Adds item to a set (set comprehensions).
void zv_obj_set_store(zv_obj_t self, zv_obj_t item);
