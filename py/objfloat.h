// Float arithmetic shared by the runtime, the built-ins and the math module.
#pragma once
#include "py/obj.h"

// x, y -> floor quotient, remainder (y != 0); the remainder has the sign of y.
void zv_obj_float_divmod(zv_float_t *x, zv_float_t *y);
// x % y with the sign of y (a zero result too); y != 0.
zv_float_t zv_float_mod(zv_float_t x, zv_float_t y);
// A float, an int or bool, or an object whose conversion slot gives a float; false
// when it has none (TypeError when it gives something else).
bool zv_obj_get_float_maybe(zv_obj_t o, zv_float_t *f);
