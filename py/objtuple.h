// Tuples (fixed-length item arrays stored inline) and attribute tuples.
#pragma once
#include <cstddef>

#include "py/obj.h"

void zv_obj_tuple_get(zv_obj_t t, size_t *len, zv_obj_t **items);
// Frees a tuple known to be referenced nowhere else (a partly filled zip result).
void zv_obj_tuple_del(zv_obj_t t);
// A tuple or the tuple part of an instance of a tuple subclass, else null.
zv_obj_tuple_t *zv_obj_tuple_or_null(zv_obj_t o);

// Attribute tuples: tuples whose fields can also be read by name, e.g. os.stat()
// results. `fields` (n qstrs) must outlive the tuple (a read-only table).
extern const zv_obj_type_t zv_type_attrtuple;
zv_obj_t zv_obj_new_attrtuple(const qstr *fields, size_t n, const zv_obj_t *items);
void zv_obj_attrtuple_print_helper(const zv_print_t *print, const qstr *fields, zv_obj_tuple_t *o);
