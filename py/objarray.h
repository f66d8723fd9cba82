// bytearray and memoryview: packed bytes behind the buffer protocol.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/obj.h"

// One record for both types. For a memoryview, typecode bit 7 says the view may be
// written and `free` is the index of its first item within `items`; for a bytearray
// `free` counts the spare slots after `len`.
struct zv_obj_array_t {
    zv_obj_base_t base;
    uint32_t typecode : 8;
    uint32_t free : 24;
    size_t len;
    void *items;
};

#define ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY 1
#define ZV_OBJ_ARRAY_TYPECODE_FLAG_RW 0x80
// Memoryview codes beyond the element codes: a released view (every access raises
// ValueError), and a byte view of a C buffer whose `items` is a shared anchor record.
#define ZV_OBJ_ARRAY_TYPECODE_RELEASED 0x7f
#define ZV_OBJ_ARRAY_TYPECODE_FIXED 0x7e

extern const zv_obj_type_t zv_type_bytearray;
extern const zv_obj_type_t zv_type_memoryview;

// A bytearray holding a copy of n bytes (items may be null: zeros).
zv_obj_t zv_obj_new_bytearray(size_t n, const void *items);
zv_obj_t zv_obj_new_bytearray_of_zeros(size_t n);
// A bytearray over storage owned elsewhere (no copy).
zv_obj_t zv_obj_new_bytearray_by_ref(size_t n, void *items);
// A view of nitems items at `items`, offset 0; read-only unless typecode has bit 7.
zv_obj_t zv_obj_new_memoryview(uint8_t typecode, size_t nitems, void *items);

// A byte view of a C buffer (a stack buffer, a driver's block) handed to Python code for
// the length of one call. The view cannot be resized; once released every access
// raises ValueError, so Python code that kept it cannot reach the buffer again.
zv_obj_t zv_obj_memoryview_new_fixed(void *buf, size_t len, bool writable);
void zv_obj_memoryview_release(zv_obj_t view);
