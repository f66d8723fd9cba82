// array, bytearray and memoryview: packed machine values behind the buffer protocol.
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

extern const zv_obj_type_t zv_type_array;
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

// --- binary values: the packed element encodings shared by arrays and struct -----------
// struct_type is '@' (native sizes, native alignment, little-endian), '<' or '>'
// (standard sizes, alignment 1). A code outside the table raises ValueError.
size_t zv_binary_get_size(char struct_type, char val_type, size_t *palign);
// Native-order element access at index of storage p.
zv_obj_t zv_binary_get_val_array(char typecode, const void *p, size_t index);
void zv_binary_set_val_array(char typecode, void *p, size_t index, zv_obj_t val);
void zv_binary_set_val_array_from_int(char typecode, void *p, size_t index, zv_int_t val);
long long zv_binary_get_int(size_t size, bool is_signed, bool big_endian, const byte *src);
// The low val_sz bytes of val.
void zv_binary_set_int(size_t val_sz, bool big_endian, byte *dest, zv_uint_t val);
// One item at *ptr (aligned relative to p_base under '@'); *ptr advances past it.
zv_obj_t zv_binary_get_val(char struct_type, char val_type, const byte *p_base, const byte **ptr);
void zv_binary_set_val(char struct_type, char val_type, zv_obj_t val, byte *p_base, byte **ptr);
// IEEE binary16 from and to the bits of a binary32, rounding to nearest even.
uint16_t zv_binary_half_from_float_bits(uint32_t bits);
uint32_t zv_binary_float_bits_from_half(uint16_t half);

// A buffer of o, counting str and bytes, whose bytes are readable even without a slot.
bool zv_obj_get_buffer_any(zv_obj_t o, zv_buffer_info_t *info, unsigned flags);
