// The math module: single-precision functions of floats and integers.
#include <cmath>

#include "py/objfun.h"
#include "py/objint.h"
#include "py/objfloat.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"

namespace {

// Wraps the C++ math functions for scripts and turns failed computations into script errors.
// Arguments pass through arg_float, which raises a TypeError for anything that is not a number,
// and results are boxed as new objects. Where a failure shows in the result, checked compares it
// with the arguments to choose between a domain and a range error; sqrt, pow and log also test
// their arguments beforehand. Nothing is kept between calls, and the table at the end gives the
// functions their script names.
zv_float_t arg_float(zv_obj_t o) {
    zv_float_t f;
    if (zv_obj_get_float_maybe(o, &f)) {
        return f;
    }
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("must be real number, not %s"), zv_obj_get_type_str(o));
}

[[noreturn]] void domain_error() {
    zv_raise_ValueError(ZV_ERROR_TEXT("math domain error"));
}

// A NaN out of numbers that were not NaN means the argument was outside the domain
// (acos(2), fmod(1, 0)); infinity out of finite numbers means the float overflowed.
zv_obj_t checked(zv_float_t r, zv_float_t x, zv_float_t y = 0) {
    // The default y of 0 is neither NaN nor infinite, so one-argument functions are judged by x
    // alone. A NaN passed in comes back as NaN without an error.
    if (std::isnan(r) && !std::isnan(x) && !std::isnan(y)) {
        domain_error();
    }
    // exp(100) is about 2.7e43, past the single-precision limit of about 3.4e38, so it raises. exp
    // of infinity is returned as infinity.
    if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) {
        zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("math range error"));
    }
    return zv_obj_new_float(r);
}

// Defines a function and its function object together. expr is pasted into the body, so it must
// call its argument x.
#define MATH_FUN_1(name, expr)                              \
    zv_obj_t math_##name(zv_obj_t a) {                      \
        zv_float_t x = arg_float(a);                        \
        return checked(expr, x);                            \
    }                                                       \
    ZV_DEFINE_CONST_FUN_OBJ_1(math_##name##_obj, math_##name);

// a is converted before b, so if both are unsuitable the error names the type of a.
#define MATH_FUN_2(name, expr)                              \
    zv_obj_t math_##name(zv_obj_t a, zv_obj_t b) {          \
        zv_float_t x = arg_float(a), y = arg_float(b);      \
        return checked(expr, x, y);                         \
    }                                                       \
    ZV_DEFINE_CONST_FUN_OBJ_2(math_##name##_obj, math_##name);

// For radians and degrees the factor is worked out in double precision and rounded once to
// zv_float_t.
MATH_FUN_1(exp, std::exp(x))
MATH_FUN_1(cos, std::cos(x))
MATH_FUN_1(sin, std::sin(x))
MATH_FUN_1(tan, std::tan(x))
MATH_FUN_1(acos, std::acos(x))
MATH_FUN_1(asin, std::asin(x))
MATH_FUN_1(atan, std::atan(x))
MATH_FUN_1(fabs, std::fabs(x))
MATH_FUN_1(radians, x * zv_float_t(M_PI / 180.0))
MATH_FUN_1(degrees, x * zv_float_t(180.0 / M_PI))
MATH_FUN_2(atan2, std::atan2(x, y))
MATH_FUN_2(copysign, std::copysign(x, y))
MATH_FUN_2(fmod, std::fmod(x, y))

zv_obj_t math_sqrt(zv_obj_t a) {
    zv_float_t x = arg_float(a);
    // NaN fails this comparison and comes out as NaN, and negative zero also passes.
    if (x < 0) {
        domain_error();
    }
    return zv_obj_new_float(std::sqrt(x));
}
ZV_DEFINE_CONST_FUN_OBJ_1(math_sqrt_obj, math_sqrt);

zv_obj_t math_pow(zv_obj_t a, zv_obj_t b) {
    zv_float_t x = arg_float(a), y = arg_float(b);
    // std::pow returns infinity here, which checked would report as a range error, so this case
    // has to be caught first.
    if (x == 0 && y < 0) {
        domain_error();  // as a float power it has no value, not a complex one
    }
    // A negative base with a fractional exponent, such as pow(-8, 0.5), gives NaN and so becomes a
    // domain error.
    return checked(std::pow(x, y), x, y);
}
ZV_DEFINE_CONST_FUN_OBJ_2(math_pow_obj, math_pow);

zv_obj_t math_log(size_t n_args, const zv_obj_t *args) {
    zv_float_t x = arg_float(args[0]);
    // Zero has to be refused along with negatives, because std::log gives minus infinity for it.
    if (x <= 0) {
        domain_error();
    }
    zv_float_t r = std::log(x);
    if (n_args == 2) {
        zv_float_t base = arg_float(args[1]);
        if (base <= 0) {
            domain_error();
        }
        // The logarithm of 1 is 0, and it would be the divisor below.
        if (base == 1) {
            zv_raise_ZeroDivisionError(ZV_ERROR_TEXT("float division by zero"));
        }
        // Change of base: log(8, 2) is about 2.079 / 0.693 = 3.
        r /= std::log(base);
    }
    return zv_obj_new_float(r);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(math_log_obj, 1, 2, math_log);

// Rounds up and returns an int: -1.5 gives -1. NaN and infinity are not filtered here but handed
// on to zv_obj_new_int_from_float.
zv_obj_t math_ceil(zv_obj_t a) { return zv_obj_new_int_from_float(std::ceil(arg_float(a))); }
ZV_DEFINE_CONST_FUN_OBJ_1(math_ceil_obj, math_ceil);
// Rounds down, so -1.5 gives -2.
zv_obj_t math_floor(zv_obj_t a) { return zv_obj_new_int_from_float(std::floor(arg_float(a))); }
ZV_DEFINE_CONST_FUN_OBJ_1(math_floor_obj, math_floor);
// Rounds towards zero: -1.5 gives -1 and 1.5 gives 1.
zv_obj_t math_trunc(zv_obj_t a) { return zv_obj_new_int_from_float(std::trunc(arg_float(a))); }
ZV_DEFINE_CONST_FUN_OBJ_1(math_trunc_obj, math_trunc);

zv_obj_t math_frexp(zv_obj_t a) {
    // Set beforehand because std::frexp leaves the exponent unspecified for NaN and infinity.
    int e = 0;
    zv_float_t m = std::frexp(arg_float(a), &e);
    // The mantissa comes first, with a size from 0.5 up to but not including 1 for finite non-zero
    // input: 8 gives (0.5, 4).
    zv_obj_t items[2] = {zv_obj_new_float(m), zv_obj_new_small_int(e)};
    return zv_obj_new_tuple(2, items);
}
ZV_DEFINE_CONST_FUN_OBJ_1(math_frexp_obj, math_frexp);

zv_obj_t math_ldexp(zv_obj_t a, zv_obj_t b) {
    zv_float_t x = arg_float(a);
    long long e;
    // A float exponent is refused even when it is whole; a bool passes as 0 or 1.
    if (!zv_obj_is_int_or_bool(b)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("Expected an int as second argument to ldexp."));
    }
    // An exponent too large for long long is replaced by the limit with the same sign.
    if (!zv_obj_int_get_ll_checked(b, &e)) {
        e = zv_obj_int_as_float_impl(b) < 0 ? -100000 : 100000;
    }
    // Clamping keeps the cast to int in range and does not change the outcome: long before 100000
    // a single-precision value has overflowed or shrunk to zero.
    if (e > 100000) {
        e = 100000;
    } else if (e < -100000) {
        e = -100000;
    }
    // ldexp(1, 200) overflows and raises, while ldexp(1, -200) underflows and returns 0. Zero
    // stays zero for any exponent.
    return checked(std::ldexp(x, int(e)), x);
}
ZV_DEFINE_CONST_FUN_OBJ_2(math_ldexp_obj, math_ldexp);

zv_obj_t math_modf(zv_obj_t a) {
    zv_float_t ip;
    zv_float_t x = arg_float(a);
    zv_float_t fp = std::modf(x, &ip);
    // The fraction comes first and both parts keep the sign: -3.25 gives (-0.25, -3.0).
    zv_obj_t items[2] = {zv_obj_new_float(fp), zv_obj_new_float(ip)};
    return zv_obj_new_tuple(2, items);
}
ZV_DEFINE_CONST_FUN_OBJ_1(math_modf_obj, math_modf);

// The three tests skip checked, since NaN and infinity are ordinary input for them.
zv_obj_t math_isfinite(zv_obj_t a) { return zv_obj_new_bool(std::isfinite(arg_float(a))); }
ZV_DEFINE_CONST_FUN_OBJ_1(math_isfinite_obj, math_isfinite);
zv_obj_t math_isinf(zv_obj_t a) { return zv_obj_new_bool(std::isinf(arg_float(a))); }
ZV_DEFINE_CONST_FUN_OBJ_1(math_isinf_obj, math_isinf);
zv_obj_t math_isnan(zv_obj_t a) { return zv_obj_new_bool(std::isnan(arg_float(a))); }
ZV_DEFINE_CONST_FUN_OBJ_1(math_isnan_obj, math_isnan);

const zv_rom_map_elem_t math_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_math)},
    {ZV_ROM_QSTR(ZV_QSTR_e), zv_obj_new_float(zv_float_t(M_E))},
    {ZV_ROM_QSTR(ZV_QSTR_pi), zv_obj_new_float(zv_float_t(M_PI))},
    {ZV_ROM_QSTR(ZV_QSTR_sqrt), ZV_ROM_PTR(&math_sqrt_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_pow), ZV_ROM_PTR(&math_pow_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_exp), ZV_ROM_PTR(&math_exp_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_log), ZV_ROM_PTR(&math_log_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_cos), ZV_ROM_PTR(&math_cos_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_sin), ZV_ROM_PTR(&math_sin_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_tan), ZV_ROM_PTR(&math_tan_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_acos), ZV_ROM_PTR(&math_acos_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_asin), ZV_ROM_PTR(&math_asin_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_atan), ZV_ROM_PTR(&math_atan_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_atan2), ZV_ROM_PTR(&math_atan2_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_ceil), ZV_ROM_PTR(&math_ceil_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_floor), ZV_ROM_PTR(&math_floor_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_trunc), ZV_ROM_PTR(&math_trunc_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_copysign), ZV_ROM_PTR(&math_copysign_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_fabs), ZV_ROM_PTR(&math_fabs_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_fmod), ZV_ROM_PTR(&math_fmod_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_frexp), ZV_ROM_PTR(&math_frexp_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_ldexp), ZV_ROM_PTR(&math_ldexp_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_modf), ZV_ROM_PTR(&math_modf_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_isfinite), ZV_ROM_PTR(&math_isfinite_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_isinf), ZV_ROM_PTR(&math_isinf_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_isnan), ZV_ROM_PTR(&math_isnan_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_radians), ZV_ROM_PTR(&math_radians_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_degrees), ZV_ROM_PTR(&math_degrees_obj)},
};
ZV_DEFINE_CONST_DICT(math_module_dict, math_module_table);

}  // namespace

// Without this declaration the const definition below would have internal linkage and could not be
// reached from other units.
extern const zv_obj_module_t zv_module_math;
const zv_obj_module_t zv_module_math = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&math_module_dict)};
