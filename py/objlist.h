// The list type: a growable array of objects on the heap.
#pragma once
#include <cstddef>

#include "py/map.h"
#include "py/obj.h"

struct zv_obj_list_t {
    zv_obj_base_t base;
    size_t alloc;  // capacity in items, at least 4; slots from len on hold null
    size_t len;
    zv_obj_t *items;
};
extern const zv_obj_type_t zv_type_list;

zv_obj_t zv_obj_new_list(size_t n, const zv_obj_t *items);  // items null: n Nones
void zv_obj_list_init(zv_obj_list_t *list, size_t n);          // n Nones, capacity max(n, 4)
zv_obj_t zv_obj_list_append(zv_obj_t self, zv_obj_t item);
zv_obj_t zv_obj_list_insert(zv_obj_t self, zv_obj_t index, zv_obj_t item);
zv_obj_t zv_obj_list_pop(zv_obj_t self, zv_int_t index);  // IndexError when empty or out of range
zv_obj_t zv_obj_list_remove(zv_obj_t self, zv_obj_t value);
zv_obj_t zv_obj_list_clear(zv_obj_t self);
zv_obj_t zv_obj_list_extend(zv_obj_t self, zv_obj_t iterable);
void zv_obj_list_get(zv_obj_t self, size_t *len, zv_obj_t **items);
// Shrinks the length (n <= len), zeroing the dropped slots; capacity is kept.
void zv_obj_list_set_len(zv_obj_t self, size_t n);
void zv_obj_list_store(zv_obj_t self, zv_obj_t index, zv_obj_t value);
// list.sort(*, key=None, reverse=False): args[0] is the list.
zv_obj_t zv_obj_list_sort(size_t n_args, const zv_obj_t *args, zv_map_t *kwargs);
// A new list holding every item of an iterable.
zv_obj_t zv_obj_list_from_iterable(zv_obj_t iterable);
