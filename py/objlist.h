// The list type, as far as the interpreter needs it (displays, comprehensions,
// star targets, the built-ins). The full sequence behaviour comes with the sequences.
#pragma once
#include <cstddef>

#include "py/obj.h"

struct zv_obj_list_t {
    zv_obj_base_t base;
    size_t alloc;
    size_t len;
    zv_obj_t *items;
};
extern const zv_obj_type_t zv_type_list;

zv_obj_t zv_obj_new_list(size_t n, const zv_obj_t *items);  // items null: n Nones
zv_obj_t zv_obj_list_append(zv_obj_t self, zv_obj_t item);
