// `int`: the type, its operators and methods, conversions to and from text, bytes and
// floats. Small operands of big-int operations are widened into fixed mpz temporaries
// on the machine stack, so mixing small and big ints allocates only the result.
#include "py/objint.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "py/argcheck.h"
#include "py/gc.h"
#include "py/malloc.h"
#include "py/objtype.h"
#include "py/parsenum.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"

namespace {

// Implements integers in two forms: small ints, and heap objects that wrap an mpz for values
// outside the small range. An operator first tries 64-bit machine arithmetic and turns to mpz
// routines when an operand or the result does not fit. Results go through constructors that pick
// the small form whenever the value fits, so a big object implies a value beyond that range. An
// mpz given to a constructor is handed over: its digits move into the new object or are released,
// and the caller must not release them again.
zv_obj_t new_big(mpz_t *z) {
    auto *o = zv_obj_malloc<zv_obj_int_t>(&zv_type_int);
    o->mpz = *z;
    mpz_init_zero(z);
    return zv_obj_from_ptr(o);
}

// A big int of at most 64 bits: its digits live in the object's own block, so it costs
// one allocation, and the block holds no heap pointer for the collector to follow.
// Ints never change, so the fixed digits are never outgrown.
zv_obj_t new_big_ll(long long value) {
    constexpr size_t n = sizeof(zv_obj_int_t) + MPZ_NUM_DIG_FOR_LL * sizeof(mpz_dig_t);
    auto *o = static_cast<zv_obj_int_t *>(m_malloc_without_collect(n));
    o->base.type = &zv_type_int;
    auto *dig = reinterpret_cast<mpz_dig_t *>(reinterpret_cast<byte *>(o) + sizeof(zv_obj_int_t));
    // Subtracting from zero in unsigned arithmetic also gives the right magnitude for LLONG_MIN,
    // 2^63, where plain negation would overflow.
    unsigned long long mag = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    size_t len = 0;
    // Digits are stored lowest first, and the loop stops once no set bit remains, so the number
    // never carries leading zero digits.
    for (; mag != 0; mag >>= MPZ_DIG_SIZE) {
        dig[len++] = mpz_dig_t(mag);
    }
    o->mpz.neg = value < 0;  // never 0 here: zero is a small int
    o->mpz.fixed_dig = 1;
    o->mpz.alloc = MPZ_NUM_DIG_FOR_LL;
    o->mpz.len = len;
    // The digits sit right behind the header in the same block, so they live and die with the
    // object.
    o->mpz.dig = dig;
    return zv_obj_from_ptr(o);
}

// The value of an int when it fits 64 bits (bools are already ints here).
inline bool int_as_ll(zv_obj_t o, long long *v) {
    if (zv_obj_is_small_int(o)) {
        *v = zv_obj_small_int_value(o);
        return true;
    }
    const mpz_t *z = &zv_obj_to_ptr<zv_obj_int_t>(o)->mpz;
    // Too many digits means too large. Testing this first also keeps the loop below from shifting
    // significant bits out of mag.
    if (z->len > MPZ_NUM_DIG_FOR_LL) {
        return false;
    }
    unsigned long long mag = 0;
    for (size_t i = z->len; i-- > 0;) {
        mag = (mag << MPZ_DIG_SIZE) | z->dig[i];
    }
    // The limit depends on the sign: a negative value may have magnitude 2^63, any other at most
    // 2^63 - 1. So -2^63 passes and 2^63 is refused.
    if (mag > (1ULL << 63) - (z->neg ? 0 : 1)) {
        return false;
    }
    *v = z->neg ? static_cast<long long>(0ULL - mag) : static_cast<long long>(mag);
    return true;
}

// A view of any int as an mpz; small ones go into the caller's two-digit storage.
struct IntView {
    // tmp points into this array, so a view must stay where it is and outlive every use of the
    // pointer that as_mpz returns.
    mpz_dig_t dig[MPZ_NUM_DIG_FOR_INT];
    mpz_t tmp;
};

// Returns the view's temporary or the object's own mpz, so treat the result as read-only. The
// caller must know already that o is an int or a bool: whatever is neither small nor bool is read
// as a big int object.
const mpz_t *as_mpz(zv_obj_t o, IntView *v) {
    if (zv_obj_is_small_int(o)) {
        mpz_init_fixed_from_int(&v->tmp, v->dig, MPZ_NUM_DIG_FOR_INT, int32_t(zv_obj_small_int_value(o)));
        return &v->tmp;
    }
    if (zv_obj_is_bool(o)) {
        mpz_init_fixed_from_int(&v->tmp, v->dig, MPZ_NUM_DIG_FOR_INT, o == zv_const_true ? 1 : 0);
        return &v->tmp;
    }
    return &zv_obj_to_ptr<zv_obj_int_t>(o)->mpz;
}

// Objects that are not bools come back unchanged, whatever their type, so callers still have to
// check the type themselves.
zv_obj_t bool_as_int(zv_obj_t o) {
    return zv_obj_is_bool(o) ? zv_obj_new_small_int(o == zv_const_true ? 1 : 0) : o;
}

// c is a three-way result: negative, zero or positive as the left side is less than, equal to or
// greater than the right. An operator that is not a comparison gives null.
zv_obj_t compare_result(zv_binary_op_t op, int c) {
    switch (op) {
        case ZV_BINARY_OP_EQUAL: return zv_obj_new_bool(c == 0);
        case ZV_BINARY_OP_NOT_EQUAL: return zv_obj_new_bool(c != 0);
        case ZV_BINARY_OP_LESS: return zv_obj_new_bool(c < 0);
        case ZV_BINARY_OP_MORE: return zv_obj_new_bool(c > 0);
        case ZV_BINARY_OP_LESS_EQUAL: return zv_obj_new_bool(c <= 0);
        case ZV_BINARY_OP_MORE_EQUAL: return zv_obj_new_bool(c >= 0);
        default: return ZV_OBJ_NULL;
    }
}

// Relies on the order of the enum: the comparison operators come first and ZV_BINARY_OP_NOT_EQUAL
// is the last of them.
bool is_compare(zv_binary_op_t op) { return op <= ZV_BINARY_OP_NOT_EQUAL; }

[[noreturn]] void raise_zero_division() {
    zv_raise_ZeroDivisionError(ZV_ERROR_TEXT("integer division or modulo by zero"));
}

[[noreturn]] void raise_too_large_for_float() {
    zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("int too large to convert to float"));
}

// Rounds straight to the 24 significant bits of single precision. Rounding to a double first and
// then again in the cast could end on a different neighbour. A value beyond the float range
// becomes infinite in the cast and raises OverflowError.
zv_float_t mpz_to_float_checked(const mpz_t *z) {
    double d = mpz_as_float_rounded(z, 24);
    auto f = zv_float_t(d);
    if (std::isinf(f)) {
        raise_too_large_for_float();
    }
    return f;
}

// a / b as a float, exact enough for single precision even beyond the float range of
// either operand: both are scaled down by the same power of two first.
zv_obj_t true_divide(const mpz_t *a, const mpz_t *b) {
    if (mpz_is_zero(b)) {
        zv_raise_ZeroDivisionError(ZV_ERROR_TEXT("division by zero"));
    }
    size_t bits = mpz_bit_length(a) > mpz_bit_length(b) ? mpz_bit_length(a) : mpz_bit_length(b);
    // A double reaches almost 2^1024, so operands of up to 900 bits convert without becoming
    // infinite.
    if (bits <= 900) {
        return zv_obj_new_float(zv_float_t(mpz_as_float(a) / mpz_as_float(b)));
    }
    mpz_t sa, sb;
    mpz_init_zero(&sa);
    mpz_init_zero(&sb);
    // Magnitudes are shifted, not signed values, because a right shift of a negative number rounds
    // toward minus infinity. The sign is put back after the division.
    mpz_abs_inpl(&sa, a);
    mpz_abs_inpl(&sb, b);
    // The larger operand keeps 900 bits. With lengths of 1000 and 950 bits the shift is 100,
    // leaving 900 and 850, and the quotient is the same to well beyond float precision.
    mpz_shr_inpl(&sa, &sa, bits - 900);
    mpz_shr_inpl(&sb, &sb, bits - 900);
    double q = mpz_as_float(&sa) / mpz_as_float(&sb);
    mpz_deinit(&sa);
    mpz_deinit(&sb);
    if (a->neg != b->neg) {
        q = -q;
    }
    auto f = zv_float_t(q);
    // A divisor much shorter than the dividend may have been shifted down to zero; q is then
    // infinite and is reported here as well. Both cannot be zero, since the longer one keeps 900
    // bits.
    if (std::isinf(f)) {
        zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("integer division result too large for a float"));
    }
    return zv_obj_new_float(f);
}

// Both operands within 64 bits: the operation in machine words, or null when the
// result may not fit (then the mpz path computes it).
zv_obj_t binary_op_ll(zv_binary_op_t op, long long a, long long b) {
    long long r;
    switch (op) {
        case ZV_BINARY_OP_ADD:
            return __builtin_add_overflow(a, b, &r) ? ZV_OBJ_NULL : zv_obj_new_int_from_ll(r);
        case ZV_BINARY_OP_SUBTRACT:
            return __builtin_sub_overflow(a, b, &r) ? ZV_OBJ_NULL : zv_obj_new_int_from_ll(r);
        case ZV_BINARY_OP_MULTIPLY:
            return __builtin_mul_overflow(a, b, &r) ? ZV_OBJ_NULL : zv_obj_new_int_from_ll(r);
        // two's complement in 64 bits agrees with the infinite one
        case ZV_BINARY_OP_AND: return zv_obj_new_int_from_ll(a & b);
        case ZV_BINARY_OP_OR: return zv_obj_new_int_from_ll(a | b);
        case ZV_BINARY_OP_XOR: return zv_obj_new_int_from_ll(a ^ b);
        case ZV_BINARY_OP_FLOOR_DIVIDE:
        case ZV_BINARY_OP_MODULO:
        case ZV_BINARY_OP_DIVMOD: {
            if (b == 0) {
                raise_zero_division();
            }
            // Modulo needs this guard too: for this pair the C++ remainder is undefined just like
            // the quotient, although the mathematical remainder is 0.
            if (a == LLONG_MIN && b == -1) {
                return ZV_OBJ_NULL;  // 2^63 does not fit
            }
            long long q, m;
            // INT32_MIN is left out because dividing it by -1 overflows 32 bits.
            if (a == int32_t(a) && b == int32_t(b) && a != INT32_MIN) {
                // one machine division instead of the 64-bit library call
                q = int32_t(a) / int32_t(b);
                m = int32_t(a) % int32_t(b);
            } else {
                q = a / b;
                m = a % b;
            }
            // C++ truncates toward zero while Python rounds the quotient down and gives the
            // remainder the sign of the divisor. For -7 and 2 the machine yields -3 and -1,
            // corrected to -4 and 1; for 7 and -2 it yields -3 and 1, corrected to -4 and -1.
            if (m != 0 && ((m < 0) != (b < 0))) {
                q -= 1;
                m += b;
            }
            if (op == ZV_BINARY_OP_FLOOR_DIVIDE) {
                return zv_obj_new_int_from_ll(q);
            }
            if (op == ZV_BINARY_OP_MODULO) {
                return zv_obj_new_int_from_ll(m);
            }
            zv_obj_t items[2] = {zv_obj_new_int_from_ll(q), zv_obj_new_int_from_ll(m)};
            return zv_obj_new_tuple(2, items);
        }
        case ZV_BINARY_OP_RSHIFT:
            if (b < 0) {
                zv_raise_ValueError(ZV_ERROR_TEXT("negative shift count"));
            }
            // Shifting a 64-bit value by 64 or more is undefined in C++. A shift by 63 already
            // leaves just 0 or -1, which is the answer for every larger count.
            return zv_obj_new_int_from_ll(a >> (b > 63 ? 63 : b));
        case ZV_BINARY_OP_LSHIFT:
            if (b < 0) {
                zv_raise_ValueError(ZV_ERROR_TEXT("negative shift count"));
            }
            // Zero stays zero for any count, so a huge count is answered here without reaching the
            // mpz shift.
            if (a == 0) {
                return zv_obj_new_small_int(0);
            }
            if (b < 63) {
                // Shifts as unsigned, then back, and accepts the result only if a is restored. 1
                // << 62 survives; 3 << 62 reads as -2^62, comes back as -1 and is left to the mpz
                // path.
                r = (long long)((unsigned long long)a << b);
                if ((r >> b) == a) {
                    return zv_obj_new_int_from_ll(r);
                }
            }
            return ZV_OBJ_NULL;
        case ZV_BINARY_OP_POWER: {
            if (b < 0) {
                return ZV_OBJ_NULL;  // the float power
            }
            // in 64 bits while the running product stays there, without allocating
            long long acc = 1, base = a;
            // Square and multiply, lowest exponent bit first. For 3 ** 5, acc becomes 3, base goes
            // to 9 and 81, and acc ends as 243. An exponent of 0 skips the loop and gives 1, for
            // base 0 too.
            for (long long e = b; e > 0; e >>= 1) {
                if ((e & 1) != 0 && __builtin_mul_overflow(acc, base, &acc)) {
                    return ZV_OBJ_NULL;
                }
                // No squaring after the last bit: that square would go unused, and its overflow
                // would reject a result that fits.
                if (e > 1 && __builtin_mul_overflow(base, base, &base)) {
                    return ZV_OBJ_NULL;
                }
            }
            return zv_obj_new_int_from_ll(acc);
        }
        default:
            if (is_compare(op)) {
                return compare_result(op, a < b ? -1 : a > b ? 1 : 0);
            }
            return ZV_OBJ_NULL;  // true division: by the general path
    }
}

// Shift counts: negative is a ValueError; a right shift by any amount has an answer.
size_t shift_count(const mpz_t *b, bool left, const mpz_t *a) {
    if (mpz_is_neg(b)) {
        zv_raise_ValueError(ZV_ERROR_TEXT("negative shift count"));
    }
    int32_t n;
    // A count beyond 32 bits is an error just for a left shift of a non-zero value. For a right
    // shift the caller tests for SIZE_MAX and gives the answer without shifting.
    if (!mpz_as_int_checked(b, &n)) {
        if (left && !mpz_is_zero(a)) {
            zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("shift count too large"));
        }
        return SIZE_MAX;  // everything shifted out
    }
    return size_t(n);
}

// Handles what binary_op_ll declined: negative exponents, and operands or results beyond 64 bits.
zv_obj_t power(const mpz_t *a, const mpz_t *b) {
    if (mpz_is_neg(b)) {
        // a negative exponent gives the float power
        zv_float_t fa = mpz_to_float_checked(a);
        if (fa == 0) {
            zv_raise_ZeroDivisionError(ZV_ERROR_TEXT("0.0 cannot be raised to a negative power"));
        }
        return zv_obj_new_float(std::pow(fa, mpz_to_float_checked(b)));
    }
    size_t abits = mpz_bit_length(a);
    // 0, 1 and -1 skip the size check, since their powers do not grow however large the exponent
    // is.
    if (abits > 1) {
        // |a| >= 2: the result has at least (abits - 1) * b bits. Refuse at once what the
        // heap cannot hold, instead of squaring toward it for a long time first.
        gc_info_t info;
        gc_info(&info);
        unsigned long long room_bits = 8ULL * (info.total + info.max_new_split);
        int32_t e;
        // An exponent beyond 32 bits is refused outright. Otherwise the lower bound is compared
        // with the heap: for 10 ** 100, abits is 4, so the bound is 300 bits, while the real
        // result has 333.
        if (!mpz_as_int_checked(b, &e) || (unsigned long long)(abits - 1) * unsigned(e) > room_bits) {
            // Reports the failure as an allocation of the largest possible size, since the real
            // size is not computed.
            m_malloc_fail(size_t(-1));
        }
    }
    mpz_t r;
    mpz_init_zero(&r);
    mpz_pow_inpl(&r, a, b);
    return zv_obj_new_int_from_mpz(&r);
}

// inv = b^-1 modulo |m|, in [0, |m|), by the extended Euclidean algorithm.
void mod_inverse(mpz_t *inv, const mpz_t *b, const mpz_t *m) {
    mpz_t mm, old_r, r, old_s, s, q, t;
    mpz_init_zero(&mm);
    mpz_abs_inpl(&mm, m);
    mpz_init_zero(&old_r);
    // Reduces b into [0, |m|) first, so a negative or oversized base needs no separate handling.
    mpz_divmod_inpl(nullptr, &old_r, b, &mm);
    mpz_init_zero(&r);
    mpz_set(&r, &mm);
    mpz_init_from_int(&old_s, 1);
    mpz_init_from_int(&s, 0);
    mpz_init_zero(&q);
    mpz_init_zero(&t);
    // Before each round, old_s * b equals old_r and s * b equals r, modulo mm. When r reaches
    // zero, old_r is the greatest common divisor and old_s its coefficient. For b = 3 and m = 7
    // the loop ends with old_r = 1 and old_s = -2, and the inverse is 5, as 3 * 5 = 15 = 2 * 7 +
    // 1.
    while (!mpz_is_zero(&r)) {
        mpz_divmod_inpl(&q, &t, &old_r, &r);  // t = old_r - q * r
        mpz_set(&old_r, &r);
        mpz_set(&r, &t);
        // Computes old_s - q * s in t, the same step that was just applied to the remainders. t is
        // free again because its remainder has been copied to r.
        mpz_mul_inpl(&t, &q, &s);
        mpz_sub_inpl(&t, &old_s, &t);
        mpz_set(&old_s, &s);
        mpz_set(&s, &t);
    }
    mpz_t one;
    mpz_init_from_int(&one, 1);
    // An inverse exists exactly when b and the modulus share no factor, that is, when the divisor
    // found is 1.
    bool invertible = mpz_cmp(&old_r, &one) == 0;
    if (invertible) {
        // old_s may be negative; the division brings it into [0, |m|).
        mpz_divmod_inpl(nullptr, inv, &old_s, &mm);
    }
    mpz_t *all[] = {&mm, &old_r, &r, &old_s, &s, &q, &t, &one};
    for (mpz_t *z : all) {
        mpz_deinit(z);
    }
    // Raised only after the temporaries are released, because the raise does not return and would
    // skip the cleanup.
    if (!invertible) {
        zv_raise_ValueError(ZV_ERROR_TEXT("base is not invertible for the given modulus"));
    }
}

}  // namespace

// --- creation -------------------------------------------------------------------------------

zv_obj_t zv_obj_new_int_from_mpz(mpz_t *z) {
    int32_t v;
    if (mpz_as_int_checked(z, &v) && zv_small_int_fits(v)) {
        // The value now lives in v, so the digits are released here; on the other path new_big
        // moves them into the object. Either way z no longer belongs to the caller.
        mpz_deinit(z);
        return zv_obj_new_small_int(v);
    }
    return new_big(z);
}

zv_obj_t zv_obj_new_int_from_ll(long long value) {
    if (zv_small_int_fits(value)) {
        return zv_obj_new_small_int(zv_int_t(value));
    }
    return new_big_ll(value);
}

zv_obj_t zv_obj_new_int_from_ull(unsigned long long value) {
    if (value <= (unsigned long long)ZV_SMALL_INT_MAX) {
        return zv_obj_new_small_int(zv_int_t(value));
    }
    // new_big_ll takes a signed value, so the single-block form ends at LLONG_MAX. From 2^63 up
    // the digits are built in an mpz of their own.
    if (value <= (unsigned long long)LLONG_MAX) {
        return new_big_ll((long long)value);
    }
    mpz_t z;
    mpz_init_zero(&z);
    mpz_set_from_ull(&z, value, false);
    return new_big(&z);
}

zv_obj_t zv_obj_new_int(zv_int_t value) { return zv_obj_new_int_from_ll(value); }
zv_obj_t zv_obj_new_int_from_uint(zv_uint_t value) { return zv_obj_new_int_from_ull(value); }

zv_obj_t zv_obj_new_int_from_float(zv_float_t value) {
    if (std::isnan(value)) {
        zv_raise_ValueError(ZV_ERROR_TEXT("cannot convert float NaN to integer"));
    }
    if (std::isinf(value)) {
        zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("cannot convert float infinity to integer"));
    }
    // Magnitudes below 2^30 fit a small int, and the cast drops the fraction toward zero: -3.7
    // becomes -3.
    if (std::fabs(value) < zv_float_t(1 << 30)) {
        return zv_obj_new_small_int(zv_int_t(value));
    }
    mpz_t z;
    mpz_init_zero(&z);
    mpz_set_from_float(&z, double(value));
    return zv_obj_new_int_from_mpz(&z);
}

// On return *str has moved past the n characters that were consumed, so the caller can see where
// the number ended.
zv_obj_t zv_obj_new_int_from_str_len(const char **str, size_t len, bool neg, unsigned base) {
    mpz_t z;
    mpz_init_zero(&z);
    size_t n = mpz_set_from_str(&z, *str, len, neg, base);
    *str += n;
    return zv_obj_new_int_from_mpz(&z);
}

// The bytes are taken as an unsigned number, so the result is never negative.
zv_obj_t zv_obj_int_from_bytes_impl(bool big_endian, size_t len, const byte *buf) {
    mpz_t z;
    mpz_init_zero(&z);
    mpz_set_from_bytes(&z, big_endian, len, buf);
    return zv_obj_new_int_from_mpz(&z);
}

// --- extraction -------------------------------------------------------------------------------

bool zv_obj_is_int_or_bool(zv_obj_t o) { return zv_obj_is_int(o) || zv_obj_is_bool(o); }

// Expects an int, not a bool: whatever is not a small int is read as a big int object. The
// truncating variant below has the same precondition.
zv_int_t zv_obj_int_get_checked(zv_obj_t o) {
    if (zv_obj_is_small_int(o)) {
        return zv_obj_small_int_value(o);
    }
    int32_t v;
    if (!mpz_as_int_checked(&zv_obj_to_ptr<zv_obj_int_t>(o)->mpz, &v)) {
        zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("overflow converting long int to machine word"));
    }
    return v;
}

// Drops the high bits of a big value instead of raising, for callers that want wrap-around.
zv_int_t zv_obj_int_get_truncated(zv_obj_t o) {
    if (zv_obj_is_small_int(o)) {
        return zv_obj_small_int_value(o);
    }
    return zv_int_t(mpz_as_uint_truncated(&zv_obj_to_ptr<zv_obj_int_t>(o)->mpz));
}

// False means either that o is not an int or bool, or that its value lies outside 64 bits; the
// caller cannot tell which.
bool zv_obj_int_get_ll_checked(zv_obj_t o, long long *value) {
    if (!zv_obj_is_int_or_bool(o)) {
        return false;
    }
    IntView v;
    return mpz_as_ll_checked(as_mpz(o, &v), value);
}

zv_float_t zv_obj_int_as_float_impl(zv_obj_t o) {
    IntView v;
    return mpz_to_float_checked(as_mpz(o, &v));
}

int zv_obj_int_sign(zv_obj_t o) {
    IntView v;
    const mpz_t *z = as_mpz(o, &v);
    return mpz_is_zero(z) ? 0 : mpz_is_neg(z) ? -1 : 1;
}

// The hash keeps the low 32 bits of the magnitude, negated for negative values, folded
// into the small-int range; small ints are therefore their own hash.
static zv_int_t fold_hash(int32_t h) { return zv_int_t(uint32_t(h) << 1) >> 1; }

// Has to give the same hash as the int object of equal value. For 2^32 + 7 the low word is 7 and
// so is the hash; for -(2^32 + 7) it is -7.
zv_int_t zv_hash_int64(long long v) {
    unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    auto low = uint32_t(mag);
    return fold_hash(v < 0 ? int32_t(0u - low) : int32_t(low));
}

// f must be finite and without a fraction. 1.0 == 1 holds, so both need the same hash to find the
// same dict entry.
zv_int_t zv_hash_integral_float(zv_float_t f) {
    // Below this bound, which is just under 2^63, the cast to long long is defined. Larger values
    // are hashed through an mpz with the same folding.
    if (std::fabs(f) < 9.0e18f) {
        return zv_hash_int64(static_cast<long long>(f));
    }
    mpz_t z;
    mpz_init_zero(&z);
    mpz_set_from_float(&z, double(f));
    zv_int_t h = fold_hash(mpz_hash(&z));
    mpz_deinit(&z);
    return h;
}

// --- text -------------------------------------------------------------------------------------

char *zv_obj_int_formatted(char **buf, size_t *buf_size, size_t *fmt_size, zv_obj_t self_in, int base,
                           const char *prefix, char base_char, char comma) {
    // An unsupported base falls back to decimal without an error.
    if (base < 2 || base > 36) {
        base = 10;
    }
    IntView v;
    const mpz_t *z = as_mpz(bool_as_int(self_in), &v);
    size_t need = mpz_as_str_size(z, unsigned(base), prefix, comma);
    // The caller's buffer is used if it is large enough. If not, *buf is pointed at a new heap
    // block that the caller must free, and the old buffer is left alone.
    if (need > *buf_size) {
        *buf = m_new<char>(need);
        *buf_size = need;
    }
    *fmt_size = mpz_as_str_inpl(z, unsigned(base), prefix, base_char, comma, *buf);
    return *buf;
}

static void int_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the stack buffer has
    // room for it; much longer numbers need the heap.
    char stack_buf[40];
    char *buf = stack_buf;
    size_t size = sizeof(stack_buf);
    size_t len;
    zv_obj_int_formatted(&buf, &size, &len, o, 10, nullptr, 'a', 0);
    print->print_strn(print->data, buf, len);
    // A changed pointer shows that the formatter allocated a block, which is then owned here.
    if (buf != stack_buf) {
        m_free(buf);
    }
}

// --- operators --------------------------------------------------------------------------------

zv_obj_t zv_obj_int_unary_op(zv_unary_op_t op, zv_obj_t o) {
    // Converting first makes +True give the int 1 and not the bool itself.
    o = bool_as_int(o);
    IntView v;
    const mpz_t *z = as_mpz(o, &v);
    switch (op) {
        case ZV_UNARY_OP_BOOL:
            return zv_obj_new_bool(!mpz_is_zero(z));
        case ZV_UNARY_OP_HASH:
            return zv_obj_new_small_int(zv_obj_is_small_int(o) ? zv_obj_small_int_value(o) : fold_hash(mpz_hash(z)));
        case ZV_UNARY_OP_POSITIVE:
        case ZV_UNARY_OP_INT_MAYBE:
            return o;
        case ZV_UNARY_OP_NEGATIVE:
        case ZV_UNARY_OP_INVERT:
        case ZV_UNARY_OP_ABS: {
            long long x;
            // LLONG_MIN is left to the mpz path because its negation and absolute value, 2^63, do
            // not fit.
            if (int_as_ll(o, &x) && x != LLONG_MIN) {
                return zv_obj_new_int_from_ll(op == ZV_UNARY_OP_NEGATIVE ? -x
                                              : op == ZV_UNARY_OP_INVERT ? ~x
                                                                         : (x < 0 ? -x : x));
            }
            mpz_t r;
            mpz_init_zero(&r);
            if (op == ZV_UNARY_OP_NEGATIVE) {
                mpz_neg_inpl(&r, z);
            } else if (op == ZV_UNARY_OP_INVERT) {
                mpz_not_inpl(&r, z);
            } else {
                mpz_abs_inpl(&r, z);
            }
            return zv_obj_new_int_from_mpz(&r);
        }
        default:
            return ZV_OBJ_NULL;
    }
}

zv_obj_t zv_obj_int_compare_float(zv_binary_op_t op, zv_obj_t i, zv_float_t f) {
    if (std::isnan(f)) {
        // NaN equals nothing and has no order, so only != is true.
        return zv_obj_new_bool(op == ZV_BINARY_OP_NOT_EQUAL);
    }
    int c;
    if (std::isinf(f)) {
        // c describes the int relative to the float, so positive infinity gives -1: every int is
        // below it.
        c = f > 0 ? -1 : 1;
    } else if (zv_obj_is_small_int(i) || zv_obj_is_bool(i)) {
        // a 31-bit value and a float are both exact in a double
        double a = zv_obj_is_bool(i) ? (i == zv_const_true ? 1.0 : 0.0) : double(zv_obj_small_int_value(i));
        c = a < double(f) ? -1 : a > double(f) ? 1 : 0;
    } else {
        zv_float_t t = std::trunc(f);
        mpz_t zt;
        mpz_init_zero(&zt);
        // The float is converted to an integer, not the other way round, since rounding the int
        // could hide a difference: 2^60 + 1 compares greater than the float 2^60.
        mpz_set_from_float(&zt, double(t));
        c = mpz_cmp(&zv_obj_to_ptr<zv_obj_int_t>(i)->mpz, &zt);
        mpz_deinit(&zt);
        // With equal whole parts, an int 2^40 against a float slightly above it would give -1. For
        // negatives the truncated t lies above f, which gives 1.
        if (c == 0) {
            c = f > t ? -1 : f < t ? 1 : 0;  // the fraction decides
        }
    }
    return compare_result(op, c);
}

// Null means that this pair of types or this operator is not handled here. Operators and bools are
// normalised first, so the later steps see just plain operators and real ints.
zv_obj_t zv_obj_int_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    lhs = bool_as_int(lhs);
    rhs = bool_as_int(rhs);
    if (!zv_obj_is_int(lhs)) {
        return ZV_OBJ_NULL;
    }
    // Maps an in-place operator to its plain form by offset, which works because both groups list
    // their operators in the same order in the enum. Ints are immutable, so the two forms compute
    // the same thing.
    if (op >= ZV_BINARY_OP_INPLACE_OR && op <= ZV_BINARY_OP_INPLACE_POWER) {
        op = zv_binary_op_t(op - ZV_BINARY_OP_INPLACE_OR + ZV_BINARY_OP_OR);
    }
    if (zv_obj_is_float(rhs)) {
        if (is_compare(op)) {
            return zv_obj_int_compare_float(op, lhs, zv_obj_float_get(rhs));
        }
        return ZV_OBJ_NULL;  // the float operation, by the runtime
    }
    if (!zv_obj_is_int(rhs)) {
        return ZV_OBJ_NULL;
    }
    long long a64, b64;
    if (int_as_ll(lhs, &a64) && int_as_ll(rhs, &b64)) {
        // Null means no 64-bit answer; the operation then starts afresh from the original operands
        // below. Errors such as division by zero are raised inside the call.
        if (zv_obj_t r = binary_op_ll(op, a64, b64); r != ZV_OBJ_NULL) {
            return r;
        }
    }

    // Both views stay in scope until the function returns, as a and b may point into them.
    IntView lv, rv;
    const mpz_t *a = as_mpz(lhs, &lv);
    const mpz_t *b = as_mpz(rhs, &rv);
    if (is_compare(op)) {
        return compare_result(op, mpz_cmp(a, b));
    }
    mpz_t r;
    mpz_init_zero(&r);
    switch (op) {
        case ZV_BINARY_OP_ADD: mpz_add_inpl(&r, a, b); break;
        case ZV_BINARY_OP_SUBTRACT: mpz_sub_inpl(&r, a, b); break;
        case ZV_BINARY_OP_MULTIPLY: mpz_mul_inpl(&r, a, b); break;
        case ZV_BINARY_OP_AND: mpz_and_inpl(&r, a, b); break;
        case ZV_BINARY_OP_OR: mpz_or_inpl(&r, a, b); break;
        case ZV_BINARY_OP_XOR: mpz_xor_inpl(&r, a, b); break;
        case ZV_BINARY_OP_LSHIFT: mpz_shl_inpl(&r, a, shift_count(b, true, a)); break;
        case ZV_BINARY_OP_RSHIFT: {
            size_t n = shift_count(b, false, a);
            if (n == SIZE_MAX) {
                // With all bits shifted out, rounding down leaves -1 for a negative value and 0
                // otherwise.
                return zv_obj_new_small_int(mpz_is_neg(a) ? -1 : 0);
            }
            mpz_shr_inpl(&r, a, n);
            break;
        }
        case ZV_BINARY_OP_TRUE_DIVIDE: return true_divide(a, b);
        case ZV_BINARY_OP_POWER: return power(a, b);
        case ZV_BINARY_OP_FLOOR_DIVIDE:
        case ZV_BINARY_OP_MODULO:
        case ZV_BINARY_OP_DIVMOD: {
            if (mpz_is_zero(b)) {
                raise_zero_division();
            }
            mpz_t m;
            mpz_init_zero(&m);
            // One call yields both quotient and remainder. The one the operator does not want is
            // released; the other hands its digits to the result object.
            mpz_divmod_inpl(&r, &m, a, b);
            if (op == ZV_BINARY_OP_FLOOR_DIVIDE) {
                mpz_deinit(&m);
                break;
            }
            if (op == ZV_BINARY_OP_MODULO) {
                mpz_deinit(&r);
                return zv_obj_new_int_from_mpz(&m);
            }
            zv_obj_t items[2] = {zv_obj_new_int_from_mpz(&r), zv_obj_new_int_from_mpz(&m)};
            return zv_obj_new_tuple(2, items);
        }
        default:
            mpz_deinit(&r);
            return ZV_OBJ_NULL;
    }
    return zv_obj_new_int_from_mpz(&r);
}

zv_obj_t zv_obj_int_pow3(zv_obj_t base, zv_obj_t exp, zv_obj_t mod) {
    if (!zv_obj_is_int_or_bool(base) || !zv_obj_is_int_or_bool(exp) || !zv_obj_is_int_or_bool(mod)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("pow() 3rd argument not allowed unless all arguments are integers"));
    }
    IntView bv, ev, mv;
    const mpz_t *b = as_mpz(base, &bv);
    const mpz_t *e = as_mpz(exp, &ev);
    const mpz_t *m = as_mpz(mod, &mv);
    // Tested before either branch, since both reduce modulo m.
    if (mpz_is_zero(m)) {
        zv_raise_ValueError(ZV_ERROR_TEXT("pow() 3rd argument cannot be 0"));
    }
    mpz_t r;
    mpz_init_zero(&r);
    if (mpz_is_neg(e)) {
        // a negative exponent is the power of the modular inverse
        mpz_t inv, pe;
        mpz_init_zero(&inv);
        mpz_init_zero(&pe);
        // Raises ValueError if the base has no inverse. For pow(3, -2, 7) the inverse is 5, the
        // exponent becomes 2, and 25 modulo 7 gives 4.
        mod_inverse(&inv, b, m);
        mpz_neg_inpl(&pe, e);
        mpz_pow3_inpl(&r, &inv, &pe, m);
        mpz_deinit(&inv);
        mpz_deinit(&pe);
    } else {
        mpz_pow3_inpl(&r, b, e, m);
    }
    return zv_obj_new_int_from_mpz(&r);
}

// --- the type ---------------------------------------------------------------------------------

static zv_obj_t int_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    if (n_kw != 0 || n_args > 2) {
        zv_raise_TypeError(ZV_ERROR_TEXT("function takes at most 2 arguments"));
    }
    if (n_args == 0) {
        return zv_obj_new_small_int(0);
    }
    zv_obj_t x = args[0];
    if (n_args == 2) {
        // A base applies only to text, so int(5, 10) is a TypeError.
        if (!zv_obj_is_str_or_bytes(x)) {
            zv_raise_TypeError(ZV_ERROR_TEXT("int() can't convert non-string with explicit base"));
        }
        size_t len;
        const byte *s = zv_obj_str_get_data(x, &len);
        return zv_parse_num_integer(reinterpret_cast<const char *>(s), len, int(zv_obj_get_int(args[1])), nullptr);
    }
    if (zv_obj_is_int_or_bool(x)) {
        return bool_as_int(x);
    }
    if (zv_obj_is_float(x)) {
        return zv_obj_new_int_from_float(zv_obj_float_get(x));
    }
    zv_buffer_info_t info;
    // For str and bytes the test stops before zv_get_buffer, so info is filled only for other
    // buffer objects. That is why the type is tested again inside. Buffer contents are parsed as
    // decimal text, not as raw binary.
    if (zv_obj_is_str_or_bytes(x) || zv_get_buffer(x, &info, ZV_BUFFER_READ)) {
        size_t len;
        const char *s;
        if (zv_obj_is_str_or_bytes(x)) {
            s = reinterpret_cast<const char *>(zv_obj_str_get_data(x, &len));
        } else {
            s = static_cast<const char *>(info.buf);
            len = info.len;
        }
        return zv_parse_num_integer(s, len, 10, nullptr);
    }
    const zv_obj_type_t *t = zv_obj_get_type(x);
    // Last resort: the type's own unary_op slot is asked for an integer. Null, NotImplemented or a
    // result that is not an int all end in the TypeError below.
    if (ZV_OBJ_TYPE_HAS_SLOT(t, unary_op)) {
        zv_obj_t r = ZV_OBJ_TYPE_GET_SLOT(t, unary_op)(ZV_UNARY_OP_INT_MAYBE, x);
        if (r != ZV_OBJ_NULL && r != zv_const_notimplemented && zv_obj_is_int_or_bool(r)) {
            return bool_as_int(r);
        }
    }
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("can't convert %s to int"), zv_obj_get_type_str(x));
}

static zv_obj_t int_unary_op(zv_unary_op_t op, zv_obj_t o) { return zv_obj_int_unary_op(op, o); }

static zv_obj_t int_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    return zv_obj_int_binary_op(op, lhs, rhs);
}

// The comparison with the interned names is a quick identity test. The byte comparison covers
// strings with the same text that are separate objects. Anything else, including a non-string,
// raises ValueError.
static bool byteorder_is_big(zv_obj_t order) {
    if (order == zv_obj_new_qstr(ZV_QSTR_big)) {
        return true;
    }
    if (order == zv_obj_new_qstr(ZV_QSTR_little)) {
        return false;
    }
    if (zv_obj_is_str(order)) {
        size_t len;
        const byte *s = zv_obj_str_get_data(order, &len);
        if (len == 3 && std::memcmp(s, "big", 3) == 0) {
            return true;
        }
        if (len == 6 && std::memcmp(s, "little", 6) == 0) {
            return false;
        }
    }
    zv_raise_ValueError(ZV_ERROR_TEXT("byteorder must be either 'little' or 'big'"));
}

// The sign does not count: 5 and -5 both have 3 bits.
static zv_obj_t int_bit_length(zv_obj_t self) {
    IntView v;
    return zv_obj_new_int_from_ull(mpz_bit_length(as_mpz(bool_as_int(self), &v)));
}
static ZV_DEFINE_CONST_FUN_OBJ_1(int_bit_length_obj, int_bit_length);

// Indices into vals, which must follow the order of the entries in allowed.
enum { ARG_length, ARG_byteorder, ARG_signed };

static zv_obj_t int_to_bytes(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    static const zv_arg_t allowed[] = {
        {ZV_QSTR_length, ZV_ARG_INT, {.u_int = 1}},
        {ZV_QSTR_byteorder, ZV_ARG_OBJ, {.u_rom_obj = zv_obj_to_ptr<void>(ZV_OBJ_NULL)}},
        {ZV_QSTR_signed, ZV_ARG_BOOL | ZV_ARG_KW_ONLY, {.u_bool = false}},
    };
    zv_arg_val_t vals[3];
    // args[0] is the int being converted, so parsing starts one further on.
    zv_arg_parse_all(n_args - 1, args + 1, kw, 3, allowed, vals);
    zv_int_t len = vals[ARG_length].u_int;
    if (len < 0) {
        zv_raise_ValueError(ZV_ERROR_TEXT("length argument must be non-negative"));
    }
    // Without a byteorder argument the value stays null, and big-endian is used.
    bool big = vals[ARG_byteorder].u_obj == ZV_OBJ_NULL ? true : byteorder_is_big(vals[ARG_byteorder].u_obj);
    IntView v;
    const mpz_t *z = as_mpz(bool_as_int(args[0]), &v);
    // Checked before the conversion so that a negative value gets its own message and not the one
    // about size.
    if (!vals[ARG_signed].u_bool && mpz_is_neg(z)) {
        zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("can't convert negative int to unsigned"));
    }
    // The extra byte keeps the request non-zero for a length of 0.
    byte *buf = m_new<byte>(size_t(len) + 1);
    if (!mpz_as_bytes(z, big, vals[ARG_signed].u_bool, size_t(len), buf)) {
        // Released before the raise, which does not come back here.
        m_free(buf);
        zv_raise_msg(&zv_type_OverflowError, ZV_ERROR_TEXT("int too big to convert"));
    }
    zv_obj_t r = zv_obj_new_bytes(buf, size_t(len));
    m_free(buf);
    return r;
}
static ZV_DEFINE_CONST_FUN_OBJ_KW(int_to_bytes_obj, 1, int_to_bytes);

static zv_obj_t int_from_bytes(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    static const zv_arg_t allowed[] = {
        {ZV_QSTR_bytes, ZV_ARG_OBJ | ZV_ARG_REQUIRED, {.u_rom_obj = nullptr}},
        {ZV_QSTR_byteorder, ZV_ARG_OBJ, {.u_rom_obj = nullptr}},
        {ZV_QSTR_signed, ZV_ARG_BOOL | ZV_ARG_KW_ONLY, {.u_bool = false}},
    };
    zv_arg_val_t vals[3];
    // args[0] is the class
    zv_arg_parse_all(n_args - 1, args + 1, kw, 3, allowed, vals);
    bool big = vals[1].u_obj == ZV_OBJ_NULL ? true : byteorder_is_big(vals[1].u_obj);
    zv_buffer_info_t info;
    zv_obj_t data = vals[0].u_obj;
    const byte *buf;
    size_t len;
    // The order of these tests matters: bytes are read in place, then other buffers, then str and
    // ints are refused, and only the rest goes through the bytes constructor.
    if (zv_obj_is_str_or_bytes(data) && !zv_obj_is_str(data)) {
        buf = zv_obj_str_get_data(data, &len);
    } else if (!zv_obj_is_str(data) && zv_get_buffer(data, &info, ZV_BUFFER_READ)) {
        buf = static_cast<const byte *>(info.buf);
        len = info.len;
    } else if (zv_obj_is_str(data) || zv_obj_is_int_or_bool(data)) {
        // Ints have to be stopped here because bytes(5) would produce five zero bytes instead of
        // failing.
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("cannot convert '%s' object to bytes"),
                          zv_obj_get_type_str(data));
    } else {
        // any iterable of ints in range(256), or an object with __bytes__, as bytes() takes it
        data = zv_call_function_1(zv_obj_from_ptr(&zv_type_bytes), data);
        buf = zv_obj_str_get_data(data, &len);
    }
    mpz_t z;
    mpz_init_zero(&z);
    mpz_set_from_bytes(&z, big, len, buf);
    // signed: a set top bit means the value is that minus 2^(8 len)
    if (vals[2].u_bool && len > 0 && (buf[big ? 0 : len - 1] & 0x80) != 0) {
        mpz_t p;
        mpz_init_from_int(&p, 1);
        // With two bytes ff fe in big-endian order, z is 65534 and p becomes 2^16 = 65536, so the
        // result is -2. The sign bit is in the first byte for big-endian and in the last for
        // little-endian.
        mpz_shl_inpl(&p, &p, 8 * len);
        mpz_sub_inpl(&z, &z, &p);
        mpz_deinit(&p);
    }
    return zv_obj_new_int_from_mpz(&z);
}
static ZV_DEFINE_CONST_FUN_OBJ_KW(int_from_bytes_fun_obj, 2, int_from_bytes);
// The class method wrapper is what makes the class arrive as args[0], which int_from_bytes skips.
static const zv_obj_static_class_method_t int_from_bytes_obj = {{&zv_type_classmethod},
                                                                 ZV_ROM_PTR(&int_from_bytes_fun_obj)};

static const zv_rom_map_elem_t int_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_bit_length), ZV_ROM_PTR(&int_bit_length_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_from_bytes), ZV_ROM_PTR(&int_from_bytes_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_to_bytes), ZV_ROM_PTR(&int_to_bytes_obj)},
};
static ZV_DEFINE_CONST_DICT(int_locals_dict, int_locals_table);

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_int, ZV_QSTR_int, ZV_TYPEFLAG_JSON_PRINTABLE, make_new, int_make_new, print,
    int_print, unary_op, int_unary_op, binary_op, int_binary_op, locals_dict, &int_locals_dict);

zv_int_t zv_obj_get_int_saturated(zv_obj_t o) {
    if (zv_obj_is_int(o) && !zv_obj_is_small_int(o)) {
        // A big int is clamped by its sign alone, so this path never raises for overflow.
        // Everything else goes to zv_obj_get_int.
        return zv_obj_int_sign(o) < 0 ? INTPTR_MIN : INTPTR_MAX;
    }
    return zv_obj_get_int(o);
}
