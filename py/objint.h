// `int`: small ints in the object word, arbitrary precision (mpz) on the heap for the
// rest. Every result that fits a small int is returned as one.
#pragma once
#include <cstddef>

#include "py/mpz.h"
#include "py/obj.h"

struct zv_obj_int_t {
    zv_obj_base_t base;
    mpz_t mpz;
};

// Creation: a small int when the value fits, else a big int.
zv_obj_t zv_obj_new_int_from_ll(long long value);
zv_obj_t zv_obj_new_int_from_ull(unsigned long long value);
// Truncates toward zero; ValueError for NaN, OverflowError for an infinity.
zv_obj_t zv_obj_new_int_from_float(zv_float_t value);
// Digits of base 2..36 from *str (advanced past the digits taken, at most len).
zv_obj_t zv_obj_new_int_from_str_len(const char **str, size_t len, bool neg, unsigned base);
// Unsigned value of the bytes.
zv_obj_t zv_obj_int_from_bytes_impl(bool big_endian, size_t len, const byte *buf);
// Takes over z's digits (z is left empty).
zv_obj_t zv_obj_new_int_from_mpz(mpz_t *z);

// The integer's value as a float (OverflowError beyond the float range), its sign,
// and a 64-bit value when it fits.
zv_float_t zv_obj_int_as_float_impl(zv_obj_t o);
int zv_obj_int_sign(zv_obj_t o);
bool zv_obj_int_get_ll_checked(zv_obj_t o, long long *value);
// Ints and bools.
bool zv_obj_is_int_or_bool(zv_obj_t o);

// Operators of the int type; also called for small ints by the runtime when a fast
// path does not apply. Null when unsupported.
zv_obj_t zv_obj_int_unary_op(zv_unary_op_t op, zv_obj_t o);
zv_obj_t zv_obj_int_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs);
// Exact comparison of an int (or bool) with a float.
zv_obj_t zv_obj_int_compare_float(zv_binary_op_t op, zv_obj_t i, zv_float_t f);
// base ** exp % mod for ints.
zv_obj_t zv_obj_int_pow3(zv_obj_t base, zv_obj_t exp, zv_obj_t mod);
// The hash of an integral float, equal to the hash of the equal int.
zv_int_t zv_hash_integral_float(zv_float_t f);

// Text of an int: returns the start of the text in *buf (grown on the heap when
// *buf_size is too small; *buf and *buf_size then describe the new buffer) and its
// length in *fmt_size. prefix may be null; comma 0 means no grouping.
char *zv_obj_int_formatted(char **buf, size_t *buf_size, size_t *fmt_size, zv_obj_t self_in, int base,
                           const char *prefix, char base_char, char comma);
