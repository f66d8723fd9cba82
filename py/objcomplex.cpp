// `complex`: construction, printing, attributes and arithmetic.
#include "py/objcomplex.h"

#include <cmath>

#include "py/malloc.h"
#include "py/objfloat.h"
#include "py/objint.h"
#include "py/parsenum.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"

// Holds a complex number as a heap object with two floats and gives it construction, printing,
// attributes and operators. Operands are first reduced to a real and imaginary pair, the
// arithmetic runs on those pairs, and its results are wrapped in new objects. The type's binary
// slot unpacks the left operand, or swaps the sides of a reflected operator, then hands over to
// the shared arithmetic routine. That routine takes its left side as two plain floats, so a real
// number on the left needs no complex object of its own.
zv_obj_t zv_obj_new_complex(zv_float_t real, zv_float_t imag) {
    zv_obj_complex_t *c = m_new_obj<zv_obj_complex_t>();
    c->base.type = &zv_type_complex;
    c->real = real;
    c->imag = imag;
    return zv_obj_from_ptr(c);
}

void zv_obj_complex_get(zv_obj_t o, zv_float_t *real, zv_float_t *imag) {
    const zv_obj_complex_t *c = zv_obj_to_ptr<zv_obj_complex_t>(o);
    *real = c->real;
    *imag = c->imag;
}

// Accepts float, int, bool and complex without consulting conversion slots. On false the outputs
// are left unwritten, so callers must test the result before reading them.
bool zv_obj_get_complex_maybe(zv_obj_t o, zv_float_t *real, zv_float_t *imag) {
    if (zv_obj_is_float(o)) {
        *real = zv_obj_float_get(o);
        *imag = 0;
        return true;
    }
    if (zv_obj_is_int_or_bool(o)) {
        *real = zv_obj_int_as_float_impl(o);
        *imag = 0;
        return true;
    }
    if (zv_obj_is_complex(o)) {
        zv_obj_complex_get(o, real, imag);
        return true;
    }
    return false;
}

// An argument of complex(): numbers, then the conversion slots __complex__ and __float__.
static bool complex_arg(zv_obj_t o, zv_float_t *real, zv_float_t *imag) {
    if (zv_obj_get_complex_maybe(o, real, imag)) {
        return true;
    }
    // A string is refused here, so one given as the second argument of complex() ends in the
    // caller's TypeError.
    if (zv_obj_is_str(o)) {
        return false;
    }
    // conversion slots: __complex__, else __float__
    const zv_obj_type_t *type = zv_obj_get_type(o);
    if (ZV_OBJ_TYPE_HAS_SLOT(type, unary_op)) {
        zv_obj_t r = ZV_OBJ_TYPE_GET_SLOT(type, unary_op)(ZV_UNARY_OP_COMPLEX_MAYBE, o);
        // Null or NotImplemented from the slot means there is no complex conversion, and the float
        // attempt below still gets its turn. Any other non-complex answer is an error.
        if (r != ZV_OBJ_NULL && r != zv_const_notimplemented) {
            if (!zv_obj_is_complex(r)) {
                zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("__complex__ returned non-complex (type %s)"),
                                  zv_obj_get_type_str(r));
            }
            zv_obj_complex_get(r, real, imag);
            return true;
        }
    }
    if (zv_obj_get_float_maybe(o, real)) {
        *imag = 0;
        return true;
    }
    return false;
}

static void complex_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_float_t re, im;
    zv_obj_complex_get(o, &re, &im);
    char buf[32];
    // A zero real part is left out along with the parentheses: 2j prints as 2j, while 1+2j prints
    // as (1+2j).
    if (re == 0) {
        zv_format_float(im, buf, sizeof(buf), 'g', ZV_FLOAT_REPR_PREC, 0);
        zv_printf(print, "%sj", buf);
        return;
    }
    zv_format_float(re, buf, sizeof(buf), 'g', ZV_FLOAT_REPR_PREC, 0);
    zv_printf(print, "(%s", buf);
    // The '+' makes the formatter write a sign for positive values too, which is what joins the
    // two parts. The buffer can be reused because the real part has already been printed.
    zv_format_float(im, buf, sizeof(buf), 'g', ZV_FLOAT_REPR_PREC, '+');
    zv_printf(print, "%sj)", buf);
}

static zv_obj_t complex_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    if (n_kw != 0 || n_args > 2) {
        zv_raise_TypeError(ZV_ERROR_TEXT("function takes at most 2 arguments"));
    }
    if (n_args == 0) {
        return zv_obj_new_complex(0, 0);
    }
    if (zv_obj_is_str(args[0])) {
        if (n_args == 2) {
            zv_raise_TypeError(ZV_ERROR_TEXT("complex() can't take second arg if first is a string"));
        }
        size_t len;
        const char *text = reinterpret_cast<const char *>(zv_obj_str_get_data(args[0], &len));
        // the printed form may come back: "(1+2j)", blanks allowed around the parentheses
        size_t a = 0, b = len;
        while (a < b && (text[a] == ' ' || (text[a] >= '\t' && text[a] <= '\r'))) {
            ++a;
        }
        while (b > a && (text[b - 1] == ' ' || (text[b - 1] >= '\t' && text[b - 1] <= '\r'))) {
            --b;
        }
        // The length test keeps a lone parenthesis from serving as both ends and stops b - a - 2
        // from wrapping below zero. For "(1+2j)" the parser receives the four characters 1+2j.
        if (b - a >= 2 && text[a] == '(' && text[b - 1] == ')') {
            return zv_parse_num_decimal(text + a + 1, b - a - 2, true, true, nullptr);
        }
        return zv_parse_num_decimal(text, len, true, true, nullptr);
    }
    // Nothing here changes a complex after it is built, so the argument itself can be returned
    // instead of a copy.
    if (n_args == 1 && zv_obj_is_complex(args[0])) {
        return args[0];
    }
    zv_float_t ar, ai, br = 0, bi = 0;
    if (!complex_arg(args[0], &ar, &ai) || (n_args == 2 && !complex_arg(args[1], &br, &bi))) {
        zv_raise_TypeError(ZV_ERROR_TEXT("complex() argument must be a string or a number"));
    }
    // The result is first + second * 1j, and a complex second argument also feeds the real part:
    // complex(1, 2j) gives 1 - 2 = -1 and 0 + 0 = 0.
    return zv_obj_new_complex(ar - bi, ai + br);
}

static zv_obj_t complex_unary_op(zv_unary_op_t op, zv_obj_t o) {
    zv_float_t re, im;
    zv_obj_complex_get(o, &re, &im);
    switch (op) {
        case ZV_UNARY_OP_BOOL:
            return zv_obj_new_bool(re != 0 || im != 0);
        case ZV_UNARY_OP_HASH: {
            // truncated parts; a complex with no imaginary part hashes as the equal real
            zv_obj_t hr = zv_unary_op(ZV_UNARY_OP_HASH, zv_obj_new_float(re));
            zv_obj_t hi = zv_unary_op(ZV_UNARY_OP_HASH, zv_obj_new_float(im));
            // Both hashes are unpacked as small ints without a check. With XOR, equal parts
            // cancel, so 1+1j hashes to 0.
            return zv_obj_new_small_int(zv_obj_small_int_value(hr) ^ zv_obj_small_int_value(hi));
        }
        case ZV_UNARY_OP_POSITIVE:
        case ZV_UNARY_OP_COMPLEX_MAYBE:
            return o;
        case ZV_UNARY_OP_NEGATIVE:
            return zv_obj_new_complex(-re, -im);
        case ZV_UNARY_OP_ABS:
            return zv_obj_new_float(std::hypot(re, im));
        default:
            return ZV_OBJ_NULL;
    }
}

// The left operand arrives unpacked and only rhs is converted. A null result means that the
// operand type or the operator is not supported here; the ordering comparisons end that way
// through the default case.
zv_obj_t zv_obj_complex_binary_op(zv_binary_op_t op, zv_float_t lr, zv_float_t li, zv_obj_t rhs) {
    zv_float_t rr, ri;
    if (!zv_obj_get_complex_maybe(rhs, &rr, &ri)) {
        return ZV_OBJ_NULL;
    }
    switch (op) {
        case ZV_BINARY_OP_EQUAL:
            return zv_obj_new_bool(lr == rr && li == ri);
        case ZV_BINARY_OP_NOT_EQUAL:
            return zv_obj_new_bool(!(lr == rr && li == ri));
        case ZV_BINARY_OP_ADD:
        case ZV_BINARY_OP_INPLACE_ADD:
            return zv_obj_new_complex(lr + rr, li + ri);
        case ZV_BINARY_OP_SUBTRACT:
        case ZV_BINARY_OP_INPLACE_SUBTRACT:
            return zv_obj_new_complex(lr - rr, li - ri);
        case ZV_BINARY_OP_MULTIPLY:
        case ZV_BINARY_OP_INPLACE_MULTIPLY:
            // For (1+2j) * (3+4j) this gives 3 - 8 = -5 and 4 + 6 = 10.
            return zv_obj_new_complex(lr * rr - li * ri, lr * ri + li * rr);
        case ZV_BINARY_OP_TRUE_DIVIDE:
        case ZV_BINARY_OP_INPLACE_TRUE_DIVIDE:
            // A divisor with no imaginary part divides each part directly, and this is also where
            // a zero divisor is caught before any division takes place.
            if (ri == 0) {
                if (rr == 0) {
                    zv_raise_ZeroDivisionError(ZV_ERROR_TEXT("complex division by zero"));
                }
                return zv_obj_new_complex(lr / rr, li / rr);
            }
            if (rr == 0) {
                return zv_obj_new_complex(li / ri, 0 - lr / ri);  // 0 - keeps 1j/1j at +0 imaginary
            } else {
                // Multiplies both sides by the divisor's conjugate, leaving the real denominator
                // d. For (1+2j) / (1+1j), d is 2 and the parts are 3/2 = 1.5 and 1/2 = 0.5.
                zv_float_t d = rr * rr + ri * ri;
                return zv_obj_new_complex((lr * rr + li * ri) / d, (li * rr - lr * ri) / d);
            }
        case ZV_BINARY_OP_FLOOR_DIVIDE:
        case ZV_BINARY_OP_INPLACE_FLOOR_DIVIDE:
            zv_raise_TypeError(ZV_ERROR_TEXT("can't take floor of complex number"));
        case ZV_BINARY_OP_POWER:
        case ZV_BINARY_OP_INPLACE_POWER: {
            // A zero base is settled first because the general path takes the logarithm of its
            // magnitude. 0**0 gives 1, a positive real exponent gives 0, and the rest raise.
            if (lr == 0 && li == 0) {
                if (ri == 0 && rr >= 0) {
                    return zv_obj_new_complex(rr == 0 ? 1 : 0, 0);
                }
                zv_raise_ZeroDivisionError(ZV_ERROR_TEXT("0.0 to a negative or complex power"));
            }
            // The bound of 100 keeps the loop to at most seven rounds and holds infinities and
            // huge values back from the int conversion; a NaN exponent fails the floor comparison.
            if (ri == 0 && rr == std::floor(rr) && std::fabs(rr) <= 100) {
                // a whole exponent by repeated squaring: (1+1j)**2 is exactly 2j
                int n = int(std::fabs(rr));
                // pr and pi collect the result while br and bi hold the base squared once per
                // round. For (1+1j)**3 the first round leaves 1+1j and squares the base to 2j, and
                // the second gives -2+2j. The temporaries are needed because each imaginary update
                // still reads the old real part.
                zv_float_t pr = 1, pi = 0, br = lr, bi = li;
                for (; n > 0; n >>= 1) {
                    if (n & 1) {
                        zv_float_t t = pr * br - pi * bi;
                        pi = pr * bi + pi * br;
                        pr = t;
                    }
                    zv_float_t t = br * br - bi * bi;
                    bi = 2 * br * bi;
                    br = t;
                }
                // A negative exponent takes the reciprocal of the positive power: (2j)**-2
                // computes -4 first, then 1 / -4 = -0.25.
                if (rr < 0) {
                    return zv_obj_complex_binary_op(ZV_BINARY_OP_TRUE_DIVIDE, 1, 0, zv_obj_new_complex(pr, pi));
                }
                return zv_obj_new_complex(pr, pi);
            }
            // Uses exp(exponent * log(base)), with log(base) = ln_r + theta * 1j. For (-1)**0.5,
            // ln_r is 0 and theta is pi, so mag is 1 and ang is pi/2, giving 1j up to rounding.
            zv_float_t ln_r = std::log(std::hypot(lr, li));
            zv_float_t theta = std::atan2(li, lr);
            zv_float_t mag = std::exp(rr * ln_r - ri * theta);
            zv_float_t ang = ri * ln_r + rr * theta;
            return zv_obj_new_complex(mag * std::cos(ang), mag * std::sin(ang));
        }
        default:
            return ZV_OBJ_NULL;
    }
}

static zv_obj_t complex_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    zv_float_t re, im;
    if (op >= ZV_BINARY_OP_REVERSE_OR && op <= ZV_BINARY_OP_REVERSE_POWER) {
        // a real on the left: lhs is this complex, rhs that real
        zv_float_t ar, ai;
        if (!zv_obj_get_complex_maybe(rhs, &ar, &ai)) {
            return ZV_OBJ_NULL;
        }
        // The subtraction maps a reflected operator to its plain form, which requires both runs of
        // the enum, from OR to POWER, to keep the same order. For 2 - 1j, lhs is 1j and rhs is 2,
        // so the call computes (2, 0) minus 1j.
        return zv_obj_complex_binary_op(zv_binary_op_t(op - ZV_BINARY_OP_REVERSE_OR + ZV_BINARY_OP_OR), ar, ai, lhs);
    }
    if (!zv_obj_is_complex(lhs)) {
        // the runtime may ask with the operands swapped for an equality test
        if (!zv_obj_get_complex_maybe(lhs, &re, &im)) {
            return ZV_OBJ_NULL;
        }
    } else {
        zv_obj_complex_get(lhs, &re, &im);
    }
    return zv_obj_complex_binary_op(op, re, im, rhs);
}

static void complex_attr(zv_obj_t self, qstr attr, zv_obj_t *dest) {
    // Only a null dest[0] asks for a load. Names other than real and imag leave it null.
    if (dest[0] != ZV_OBJ_NULL) {
        return;  // read-only
    }
    zv_float_t re, im;
    zv_obj_complex_get(self, &re, &im);
    if (attr == ZV_QSTR_real) {
        dest[0] = zv_obj_new_float(re);
    } else if (attr == ZV_QSTR_imag) {
        dest[0] = zv_obj_new_float(im);
    }
}

// A complex with a NaN part compares unequal even to itself, so identity must not stand in for
// equality; the irreflexive flag declares this.
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_complex, ZV_QSTR_complex, ZV_TYPEFLAG_EQ_ANY_TYPE | ZV_TYPEFLAG_EQ_IRREFLEXIVE,
    make_new, complex_make_new, print, complex_print, unary_op, complex_unary_op, binary_op, complex_binary_op,
    attr, complex_attr);
