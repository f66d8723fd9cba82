// `complex`: two single-precision parts on the heap.
#pragma once
#include "py/obj.h"

struct zv_obj_complex_t {
    zv_obj_base_t base;
    zv_float_t real;
    zv_float_t imag;
};

extern const zv_obj_type_t zv_type_complex;

inline bool zv_obj_is_complex(zv_obj_t o) {
    return zv_obj_is_type(o, &zv_type_complex);
}

zv_obj_t zv_obj_new_complex(zv_float_t real, zv_float_t imag);
void zv_obj_complex_get(zv_obj_t o, zv_float_t *real, zv_float_t *imag);
// lhs (real, imag) op rhs, rhs any real or complex; null when rhs is neither or the
// operation is not one of complex numbers.
zv_obj_t zv_obj_complex_binary_op(zv_binary_op_t op, zv_float_t lhs_real, zv_float_t lhs_imag, zv_obj_t rhs);
// A real or complex number (no conversion slots) as its two parts; false otherwise.
bool zv_obj_get_complex_maybe(zv_obj_t o, zv_float_t *real, zv_float_t *imag);
