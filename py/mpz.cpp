// Arbitrary-precision integer arithmetic. Magnitudes are digit arrays (least
// significant first) handled by the mpn_ helpers; the mpz_ layer adds signs, storage
// and aliasing of destination and operands.
#include "py/mpz.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include "py/malloc.h"
#include "py/obj.h"
#include "py/runtime_raise.h"

namespace {

constexpr size_t kMaxDigits = (size_t(1) << 30) - 1;  // what the alloc field holds

mpz_dig_t *new_digits(size_t n) {
    if (n == 0) {
        n = 1;
    }
    if (n > kMaxDigits) {
        m_malloc_fail(size_t(-1));
    }
    return static_cast<mpz_dig_t *>(m_malloc_without_collect(n * sizeof(mpz_dig_t)));
}

// Replaces z's storage by buf (n allocated, len used), releasing the old digits.
void adopt(mpz_t *z, mpz_dig_t *buf, size_t n, size_t len, bool neg) {
    assert(!z->fixed_dig);
    if (z->dig != nullptr && z->dig != buf) {
        m_free(z->dig);
    }
    z->dig = buf;
    z->alloc = n == 0 ? 1 : n;
    z->len = len;
    z->neg = len != 0 && neg;
}

// Room for need digits, keeping the current ones.
void need_digits(mpz_t *z, size_t need) {
    if (z->dig != nullptr && z->alloc >= need) {
        return;
    }
    assert(!z->fixed_dig);
    mpz_dig_t *buf = new_digits(need);
    if (z->len > 0) {
        std::memcpy(buf, z->dig, z->len * sizeof(mpz_dig_t));
    }
    if (z->dig != nullptr) {
        m_free(z->dig);
    }
    z->dig = buf;
    z->alloc = need == 0 ? 1 : need;
}

size_t mpn_strip(const mpz_dig_t *d, size_t n) {
    while (n > 0 && d[n - 1] == 0) {
        --n;
    }
    return n;
}

int mpn_cmp(const mpz_dig_t *a, size_t an, const mpz_dig_t *b, size_t bn) {
    if (an != bn) {
        return an < bn ? -1 : 1;
    }
    for (size_t i = an; i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

// an >= bn; out (an + 1 digits) may alias a or b. Returns the length.
size_t mpn_add(mpz_dig_t *out, const mpz_dig_t *a, size_t an, const mpz_dig_t *b, size_t bn) {
    mpz_dbl_dig_t carry = 0;
    size_t i = 0;
    for (; i < bn; ++i) {
        carry += mpz_dbl_dig_t(a[i]) + b[i];
        out[i] = mpz_dig_t(carry);
        carry >>= MPZ_DIG_SIZE;
    }
    for (; i < an; ++i) {
        carry += a[i];
        out[i] = mpz_dig_t(carry);
        carry >>= MPZ_DIG_SIZE;
    }
    if (carry != 0) {
        out[i++] = mpz_dig_t(carry);
    }
    return i;
}

// |a| >= |b|; out (an digits) may alias a or b. Returns the stripped length.
size_t mpn_sub(mpz_dig_t *out, const mpz_dig_t *a, size_t an, const mpz_dig_t *b, size_t bn) {
    mpz_dbl_dig_signed_t borrow = 0;
    size_t i = 0;
    for (; i < bn; ++i) {
        borrow += mpz_dbl_dig_signed_t(a[i]) - mpz_dbl_dig_signed_t(b[i]);
        out[i] = mpz_dig_t(borrow);
        borrow >>= MPZ_DIG_SIZE;  // 0 or -1
    }
    for (; i < an; ++i) {
        borrow += mpz_dbl_dig_signed_t(a[i]);
        out[i] = mpz_dig_t(borrow);
        borrow >>= MPZ_DIG_SIZE;
    }
    return mpn_strip(out, an);
}

// out: an + bn zeroed digits, distinct from a and b.
size_t mpn_mul(mpz_dig_t *out, const mpz_dig_t *a, size_t an, const mpz_dig_t *b, size_t bn) {
    if (bn == 1) {
        // one row: nothing to accumulate into
        mpz_dbl_dig_t b0 = b[0];
        mpz_dbl_dig_t carry = 0;
        for (size_t i = 0; i < an; ++i) {
            carry += mpz_dbl_dig_t(a[i]) * b0;
            out[i] = mpz_dig_t(carry);
            carry >>= MPZ_DIG_SIZE;
        }
        out[an] = mpz_dig_t(carry);
        return mpn_strip(out, an + 1);
    }
    for (size_t j = 0; j < bn; ++j) {
        mpz_dbl_dig_t bj = b[j];
        mpz_dbl_dig_t carry = 0;
        if (bj != 0) {
            for (size_t i = 0; i < an; ++i) {
                // at most 0xffff + 0xfffe0001 + 0xffff: within 32 bits
                carry += mpz_dbl_dig_t(out[i + j]) + mpz_dbl_dig_t(a[i]) * bj;
                out[i + j] = mpz_dig_t(carry);
                carry >>= MPZ_DIG_SIZE;
            }
        }
        out[j + an] = mpz_dig_t(carry);
        if (an > 16) {
            zv_handle_pending_background();  // long products keep USB and displays served
        }
    }
    return mpn_strip(out, an + bn);
}

// |z| << n into out (zn + n/16 + 1 digits; may alias z). Returns the length.
size_t mpn_shl(mpz_dig_t *out, const mpz_dig_t *z, size_t zn, size_t n) {
    size_t ds = n / MPZ_DIG_SIZE;
    unsigned bs = unsigned(n % MPZ_DIG_SIZE);
    out[zn + ds] = 0;
    for (size_t i = zn; i-- > 0;) {
        mpz_dbl_dig_t d = mpz_dbl_dig_t(z[i]) << bs;
        out[i + ds + 1] = mpz_dig_t(out[i + ds + 1] | (d >> MPZ_DIG_SIZE));
        out[i + ds] = mpz_dig_t(d);
    }
    for (size_t i = 0; i < ds; ++i) {
        out[i] = 0;
    }
    return mpn_strip(out, zn + ds + 1);
}

// Short division by one digit: quotient into q (may alias u), remainder returned.
mpz_dbl_dig_t mpn_div_dig(mpz_dig_t *q, const mpz_dig_t *u, size_t un, mpz_dbl_dig_t d) {
    mpz_dbl_dig_t r = 0;
    for (size_t i = un; i-- > 0;) {
        mpz_dbl_dig_t cur = (r << MPZ_DIG_SIZE) | u[i];
        q[i] = mpz_dig_t(cur / d);
        r = cur % d;
    }
    return r;
}

// Short division by a two-digit divisor (d >= 2^16): quotient into q (may alias u),
// remainder returned. The running remainder stays below d, so each step is one
// 48-by-32-bit division.
uint32_t mpn_div_2dig(mpz_dig_t *q, const mpz_dig_t *u, size_t un, uint32_t d) {
    uint64_t r = 0;
    for (size_t i = un; i-- > 0;) {
        uint64_t cur = (r << MPZ_DIG_SIZE) | u[i];
        q[i] = mpz_dig_t(cur / d);
        r = cur % d;
    }
    return uint32_t(r);
}

// Long division of magnitudes, un > vn >= 2 digits: quotient into q (un - vn + 1
// digits), remainder into r (vn digits). Neither aliases the inputs.
void mpn_divmod(mpz_dig_t *q, mpz_dig_t *r, const mpz_dig_t *u, size_t un, const mpz_dig_t *v, size_t vn) {
    // Normalise so the divisor's top digit has its high bit set: the estimate below is
    // then at most two too large, and the two-digit test removes most of that.
    unsigned s = unsigned(__builtin_clz(unsigned(v[vn - 1]))) - (32 - MPZ_DIG_SIZE);
    mpz_dig_t *vs = new_digits(vn + 1 + un + 1);  // both working copies in one block
    mpn_shl(vs, v, vn, s);
    mpz_dig_t *us = vs + vn + 1;
    mpn_shl(us, u, un, s);
    const mpz_dbl_dig_t vtop = vs[vn - 1];
    const mpz_dbl_dig_t vnext = vs[vn - 2];
    size_t m = un - vn;
    for (size_t j = m + 1; j-- > 0;) {
        mpz_dbl_dig_t num = (mpz_dbl_dig_t(us[j + vn]) << MPZ_DIG_SIZE) | us[j + vn - 1];
        mpz_dbl_dig_t qhat = num / vtop;
        mpz_dbl_dig_t rhat = num % vtop;
        // qhat > 0xffff is tested first, so the product stays within 32 bits
        while (qhat > MPZ_DIG_MASK || qhat * vnext > ((rhat << MPZ_DIG_SIZE) | us[j + vn - 2])) {
            --qhat;
            rhat += vtop;
            if (rhat > MPZ_DIG_MASK) {
                break;
            }
        }
        mpz_dbl_dig_t carry = 0;
        mpz_dbl_dig_signed_t borrow = 0;
        for (size_t i = 0; i < vn; ++i) {
            mpz_dbl_dig_t p = qhat * vs[i] + carry;
            carry = p >> MPZ_DIG_SIZE;
            borrow += mpz_dbl_dig_signed_t(us[i + j]) - mpz_dbl_dig_signed_t(p & MPZ_DIG_MASK);
            us[i + j] = mpz_dig_t(borrow);
            borrow >>= MPZ_DIG_SIZE;
        }
        borrow += mpz_dbl_dig_signed_t(us[j + vn]) - mpz_dbl_dig_signed_t(carry);
        us[j + vn] = mpz_dig_t(borrow);
        borrow >>= MPZ_DIG_SIZE;
        // The estimate was too large: add the divisor back until the remainder is not
        // negative; the carry out of the top cancels the borrow.
        while (borrow < 0) {
            --qhat;
            mpz_dbl_dig_t c = 0;
            for (size_t i = 0; i < vn; ++i) {
                c += mpz_dbl_dig_t(us[i + j]) + vs[i];
                us[i + j] = mpz_dig_t(c);
                c >>= MPZ_DIG_SIZE;
            }
            c += us[j + vn];
            us[j + vn] = mpz_dig_t(c);
            borrow += mpz_dbl_dig_signed_t(c >> MPZ_DIG_SIZE);
        }
        q[j] = mpz_dig_t(qhat);
    }
    // the remainder is the low vn digits, shifted back
    for (size_t i = 0; i < vn; ++i) {
        mpz_dbl_dig_t d = us[i] >> s;
        if (s != 0) {
            d |= (mpz_dbl_dig_t(us[i + 1]) << (MPZ_DIG_SIZE - s)) & MPZ_DIG_MASK;
        }
        r[i] = mpz_dig_t(d);
    }
    m_free(vs);
}

bool mpn_bit(const mpz_dig_t *d, size_t n, size_t bit) {
    size_t i = bit / MPZ_DIG_SIZE;
    return i < n && ((d[i] >> (bit % MPZ_DIG_SIZE)) & 1) != 0;
}

void set_from_mag(mpz_t *dest, const mpz_dig_t *d, size_t len, bool neg) {
    need_digits(dest, len);
    if (dest->dig != d && len > 0) {
        std::memmove(dest->dig, d, len * sizeof(mpz_dig_t));
    }
    dest->len = len;
    dest->neg = len != 0 && neg;
}

enum class Bitwise { And, Or, Xor };

// Infinite two's complement: a negative operand's digits are complemented with a
// running carry (that is, -m is ~(m - 1)), and so is a negative result.
void bitwise(mpz_t *dest, const mpz_t *a, const mpz_t *b, Bitwise op) {
    bool an = a->neg, bn = b->neg;
    bool rneg = op == Bitwise::And ? (an && bn) : op == Bitwise::Or ? (an || bn) : (an != bn);
    size_t n = (a->len > b->len ? a->len : b->len) + 1;
    mpz_dig_t *buf = new_digits(n);
    mpz_dbl_dig_t ca = an, cb = bn, cr = rneg;
    for (size_t i = 0; i < n; ++i) {
        mpz_dbl_dig_t da = i < a->len ? a->dig[i] : 0;
        mpz_dbl_dig_t db = i < b->len ? b->dig[i] : 0;
        if (an) {
            da = (~da & MPZ_DIG_MASK) + ca;
            ca = da >> MPZ_DIG_SIZE;
            da &= MPZ_DIG_MASK;
        }
        if (bn) {
            db = (~db & MPZ_DIG_MASK) + cb;
            cb = db >> MPZ_DIG_SIZE;
            db &= MPZ_DIG_MASK;
        }
        mpz_dbl_dig_t r = op == Bitwise::And ? (da & db) : op == Bitwise::Or ? (da | db) : (da ^ db);
        if (rneg) {
            r = (~r & MPZ_DIG_MASK) + cr;
            cr = r >> MPZ_DIG_SIZE;
            r &= MPZ_DIG_MASK;
        }
        buf[i] = mpz_dig_t(r);
    }
    adopt(dest, buf, n, mpn_strip(buf, n), rneg);
}

// dest = z + delta where delta is +1 or -1.
void add_one(mpz_t *dest, const mpz_t *z, int delta) {
    mpz_dig_t one_dig[1] = {1};
    mpz_t one = {0, 1, 1, 1, one_dig};
    if (delta < 0) {
        one.neg = 1;
    }
    mpz_add_inpl(dest, z, &one);
}

}  // namespace

void mpz_init_zero(mpz_t *z) {
    z->neg = 0;
    z->fixed_dig = 0;
    z->alloc = 0;
    z->len = 0;
    z->dig = nullptr;
}

void mpz_init_from_int(mpz_t *z, int32_t val) {
    mpz_init_zero(z);
    mpz_set_from_int(z, val);
}

void mpz_init_fixed_from_int(mpz_t *z, mpz_dig_t *dig, size_t nalloc, int32_t val) {
    mpz_init_fixed_from_ll(z, dig, nalloc, val);
}

void mpz_init_fixed_from_ll(mpz_t *z, mpz_dig_t *dig, size_t nalloc, long long val) {
    z->neg = 0;
    z->fixed_dig = 1;
    z->alloc = nalloc;
    z->len = 0;
    z->dig = dig;
    mpz_set_from_ll(z, val);
}

void mpz_deinit(mpz_t *z) {
    if (z->dig != nullptr && !z->fixed_dig) {
        m_free(z->dig);
    }
    z->dig = nullptr;
    z->alloc = 0;
    z->len = 0;
    z->neg = 0;
}

void mpz_set(mpz_t *dest, const mpz_t *src) {
    if (dest != src) {
        set_from_mag(dest, src->dig, src->len, src->neg);
    }
}

void mpz_set_from_int(mpz_t *z, int32_t val) { mpz_set_from_ll(z, val); }

void mpz_set_from_ll(mpz_t *z, long long val) {
    unsigned long long mag = val < 0 ? 0ULL - static_cast<unsigned long long>(val) : static_cast<unsigned long long>(val);
    mpz_set_from_ull(z, mag, val < 0);
}

void mpz_set_from_ull(mpz_t *z, unsigned long long val, bool neg) {
    size_t n = 0;
    for (unsigned long long v = val; v != 0; v >>= MPZ_DIG_SIZE) {
        ++n;
    }
    need_digits(z, n);
    for (size_t i = 0; i < n; ++i) {
        z->dig[i] = mpz_dig_t(val);
        val >>= MPZ_DIG_SIZE;
    }
    z->len = n;
    z->neg = n != 0 && neg;
}

void mpz_set_from_float(mpz_t *z, double f) {
    bool neg = f < 0;
    double mag = std::trunc(neg ? -f : f);
    if (mag < 1) {
        mpz_set_from_int(z, 0);
        return;
    }
    int e;
    double fr = std::frexp(mag, &e);  // mag = fr * 2^e, fr in [0.5, 1)
    auto m = static_cast<unsigned long long>(std::ldexp(fr, 53));
    e -= 53;
    if (e >= 0) {
        mpz_set_from_ull(z, m, neg);
        mpz_shl_inpl(z, z, size_t(e));
    } else {
        mpz_set_from_ull(z, -e >= 64 ? 0 : m >> -e, neg);
    }
}

size_t mpz_set_from_str(mpz_t *z, const char *str, size_t len, bool neg, unsigned base) {
    need_digits(z, len / 4 + 2);
    z->len = 0;
    size_t i = 0;
    for (; i < len; ++i) {
        unsigned c = static_cast<unsigned char>(str[i]);
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
            d = (c | 0x20) - 'a' + 10;
        } else {
            break;
        }
        if (d >= base) {
            break;
        }
        // z = z * base + d, one pass with carry
        mpz_dbl_dig_t carry = d;
        for (size_t k = 0; k < z->len; ++k) {
            carry += mpz_dbl_dig_t(z->dig[k]) * base;
            z->dig[k] = mpz_dig_t(carry);
            carry >>= MPZ_DIG_SIZE;
        }
        if (carry != 0) {
            need_digits(z, z->len + 1);
            z->dig[z->len++] = mpz_dig_t(carry);
        }
    }
    z->neg = z->len != 0 && neg;
    return i;
}

void mpz_set_from_bytes(mpz_t *z, bool big_endian, size_t len, const uint8_t *buf) {
    size_t n = (len + 1) / 2;
    need_digits(z, n);
    for (size_t i = 0; i < n; ++i) {
        z->dig[i] = 0;
    }
    for (size_t k = 0; k < len; ++k) {
        // byte k counted from the least significant end
        uint8_t b = big_endian ? buf[len - 1 - k] : buf[k];
        z->dig[k / 2] = mpz_dig_t(z->dig[k / 2] | (mpz_dig_t(b) << (8 * (k % 2))));
    }
    z->len = mpn_strip(z->dig, n);
    z->neg = 0;
}

int mpz_cmp(const mpz_t *a, const mpz_t *b) {
    if (a->neg != b->neg) {
        return a->neg ? -1 : 1;
    }
    int c = mpn_cmp(a->dig, a->len, b->dig, b->len);
    return a->neg ? -c : c;
}

size_t mpz_bit_length(const mpz_t *z) {
    if (z->len == 0) {
        return 0;
    }
    unsigned top = z->dig[z->len - 1];
    return (z->len - 1) * MPZ_DIG_SIZE + (32 - size_t(__builtin_clz(top)));
}

void mpz_neg_inpl(mpz_t *dest, const mpz_t *z) {
    mpz_set(dest, z);
    dest->neg = dest->len != 0 && !z->neg;
}

void mpz_abs_inpl(mpz_t *dest, const mpz_t *z) {
    mpz_set(dest, z);
    dest->neg = 0;
}

void mpz_not_inpl(mpz_t *dest, const mpz_t *z) {
    // ~z = -z - 1 = -(z + 1)
    add_one(dest, z, 1);
    dest->neg = dest->len != 0 && !dest->neg;
}

void mpz_shl_inpl(mpz_t *dest, const mpz_t *z, size_t n) {
    if (z->len == 0) {
        mpz_set_from_int(dest, 0);
        return;
    }
    size_t ds = n / MPZ_DIG_SIZE;
    if (ds > kMaxDigits - z->len - 1) {
        m_malloc_fail(size_t(-1));
    }
    size_t need = z->len + ds + 1;
    bool neg = z->neg;
    if (dest == z) {
        need_digits(dest, need);
        dest->len = mpn_shl(dest->dig, dest->dig, z->len, n);
    } else {
        need_digits(dest, need);
        dest->len = mpn_shl(dest->dig, z->dig, z->len, n);
    }
    dest->neg = neg;
}

void mpz_shr_inpl(mpz_t *dest, const mpz_t *z, size_t n) {
    size_t ds = n / MPZ_DIG_SIZE;
    unsigned bs = unsigned(n % MPZ_DIG_SIZE);
    bool neg = z->neg;
    if (ds >= z->len) {
        mpz_set_from_int(dest, neg ? -1 : 0);
        return;
    }
    // a negative value rounds toward minus infinity: any bit shifted out adds one
    bool dropped = false;
    if (neg) {
        for (size_t i = 0; i < ds && !dropped; ++i) {
            dropped = z->dig[i] != 0;
        }
        dropped = dropped || (z->dig[ds] & ((1u << bs) - 1)) != 0;
    }
    size_t zn = z->len;
    size_t len = zn - ds;
    need_digits(dest, len);
    const mpz_dig_t *src = z->dig;  // dest == z: read index always ahead of write
    for (size_t i = 0; i < len; ++i) {
        mpz_dbl_dig_t d = mpz_dbl_dig_t(src[i + ds]) >> bs;
        if (i + ds + 1 < zn) {
            d |= (mpz_dbl_dig_t(src[i + ds + 1]) << (MPZ_DIG_SIZE - bs)) & MPZ_DIG_MASK;
        }
        dest->dig[i] = mpz_dig_t(d);
    }
    dest->len = mpn_strip(dest->dig, len);
    dest->neg = dest->len != 0 && neg;
    if (dropped) {
        add_one(dest, dest, -1);
    }
}

void mpz_add_inpl(mpz_t *dest, const mpz_t *a, const mpz_t *b) {
    if (mpn_cmp(a->dig, a->len, b->dig, b->len) < 0) {
        const mpz_t *t = a;
        a = b;
        b = t;
    }
    // |a| >= |b|: the result takes a's sign
    bool neg = a->neg;
    size_t an = a->len, bn = b->len;
    bool same = a->neg == b->neg;
    // b may be a view sharing dest's digits (subtraction), so compare the arrays
    bool alias = dest->dig != nullptr && (dest->dig == a->dig || dest->dig == b->dig);
    if (!alias) {
        need_digits(dest, an + 1);
    } else if (dest->alloc < an + 1) {
        mpz_dig_t *buf = new_digits(an + 1);
        size_t len = same ? mpn_add(buf, a->dig, an, b->dig, bn) : mpn_sub(buf, a->dig, an, b->dig, bn);
        adopt(dest, buf, an + 1, len, neg);
        return;
    }
    dest->len = same ? mpn_add(dest->dig, a->dig, an, b->dig, bn) : mpn_sub(dest->dig, a->dig, an, b->dig, bn);
    dest->neg = dest->len != 0 && neg;
}

void mpz_sub_inpl(mpz_t *dest, const mpz_t *a, const mpz_t *b) {
    mpz_t nb = *b;  // a view of b with the opposite sign
    nb.neg = nb.len != 0 && !b->neg;
    nb.fixed_dig = 1;
    mpz_add_inpl(dest, a, &nb);
}

void mpz_mul_inpl(mpz_t *dest, const mpz_t *a, const mpz_t *b) {
    if (a->len == 0 || b->len == 0) {
        mpz_set_from_int(dest, 0);
        return;
    }
    if (a->len + b->len > kMaxDigits) {
        m_malloc_fail(size_t(-1));
    }
    size_t n = a->len + b->len;
    mpz_dig_t *buf = new_digits(n);  // zeroed
    if (a->len < b->len) {
        const mpz_t *t = a;  // the longer operand in the inner loop: fewer, longer rows
        a = b;
        b = t;
    }
    size_t len = mpn_mul(buf, a->dig, a->len, b->dig, b->len);
    adopt(dest, buf, n, len, a->neg != b->neg);
}

void mpz_and_inpl(mpz_t *dest, const mpz_t *a, const mpz_t *b) { bitwise(dest, a, b, Bitwise::And); }
void mpz_or_inpl(mpz_t *dest, const mpz_t *a, const mpz_t *b) { bitwise(dest, a, b, Bitwise::Or); }
void mpz_xor_inpl(mpz_t *dest, const mpz_t *a, const mpz_t *b) { bitwise(dest, a, b, Bitwise::Xor); }

void mpz_pow_inpl(mpz_t *dest, const mpz_t *base, const mpz_t *exp) {
    if (exp->len == 0) {
        mpz_set_from_int(dest, 1);
        return;
    }
    if (base->len == 0) {
        mpz_set_from_int(dest, 0);
        return;
    }
    mpz_t x, r;
    mpz_init_zero(&x);
    mpz_set(&x, base);
    mpz_init_from_int(&r, 1);
    size_t bits = mpz_bit_length(exp);
    for (size_t i = 0; i < bits; ++i) {
        if (mpn_bit(exp->dig, exp->len, i)) {
            mpz_mul_inpl(&r, &r, &x);
        }
        if (i + 1 < bits) {
            mpz_mul_inpl(&x, &x, &x);
        }
    }
    mpz_deinit(&x);
    if (!dest->fixed_dig) {
        mpz_deinit(dest);
        *dest = r;
    } else {
        mpz_set(dest, &r);
        mpz_deinit(&r);
    }
}

void mpz_pow3_inpl(mpz_t *dest, const mpz_t *base, const mpz_t *exp, const mpz_t *mod) {
    mpz_t m, x, r;
    mpz_init_zero(&m);
    mpz_abs_inpl(&m, mod);
    mpz_init_zero(&x);
    mpz_divmod_inpl(nullptr, &x, base, &m);  // in [0, |mod|)
    mpz_init_from_int(&r, 1);
    mpz_divmod_inpl(nullptr, &r, &r, &m);  // 1 % 1 is 0
    size_t bits = mpz_bit_length(exp);
    for (size_t i = 0; i < bits; ++i) {
        if (mpn_bit(exp->dig, exp->len, i)) {
            mpz_mul_inpl(&r, &r, &x);
            mpz_divmod_inpl(nullptr, &r, &r, &m);
        }
        if (i + 1 < bits) {
            mpz_mul_inpl(&x, &x, &x);
            mpz_divmod_inpl(nullptr, &x, &x, &m);
        }
    }
    if (mod->neg && r.len != 0) {
        mpz_sub_inpl(&r, &r, &m);  // the remainder takes the modulus' sign
    }
    mpz_set(dest, &r);
    mpz_deinit(&m);
    mpz_deinit(&x);
    mpz_deinit(&r);
}

void mpz_divmod_inpl(mpz_t *quo, mpz_t *rem, const mpz_t *lhs, const mpz_t *rhs) {
    assert(rhs->len != 0);
    size_t un = lhs->len, vn = rhs->len;
    mpz_dig_t *q;
    mpz_dig_t *r;
    size_t qn, rn;
    int c = mpn_cmp(lhs->dig, un, rhs->dig, vn);
    if (c < 0) {
        q = new_digits(1);
        qn = 0;
        r = new_digits((un > vn ? un : vn) + 1);  // room for the floor adjustment
        if (un > 0) {
            std::memcpy(r, lhs->dig, un * sizeof(mpz_dig_t));
        }
        rn = un;
    } else if (c == 0) {
        q = new_digits(1);
        q[0] = 1;
        qn = 1;
        r = new_digits(vn + 1);
        rn = 0;
    } else if (vn == 1) {
        q = new_digits(un);
        r = new_digits(2);
        r[0] = mpz_dig_t(mpn_div_dig(q, lhs->dig, un, rhs->dig[0]));
        qn = mpn_strip(q, un);
        rn = mpn_strip(r, 1);
    } else if (vn == 2) {
        q = new_digits(un);
        r = new_digits(3);
        uint32_t rem = mpn_div_2dig(q, lhs->dig, un, (uint32_t(rhs->dig[1]) << MPZ_DIG_SIZE) | rhs->dig[0]);
        r[0] = mpz_dig_t(rem);
        r[1] = mpz_dig_t(rem >> MPZ_DIG_SIZE);
        qn = mpn_strip(q, un);
        rn = mpn_strip(r, 2);
    } else {
        q = new_digits(un - vn + 1);
        r = new_digits(vn + 1);
        mpn_divmod(q, r, lhs->dig, un, rhs->dig, vn);
        qn = mpn_strip(q, un - vn + 1);
        rn = mpn_strip(r, vn);
    }
    bool qneg = lhs->neg != rhs->neg;
    bool rneg = lhs->neg;
    if (qneg && rn != 0) {
        // floor: one more in the quotient's magnitude, and |rhs| - |rem| with rhs's sign
        mpz_dig_t *q2 = new_digits(qn + 1);
        mpz_dig_t one[1] = {1};
        qn = mpn_add(q2, q, qn, one, 1);
        m_free(q);
        q = q2;
        rn = mpn_sub(r, rhs->dig, vn, r, rn);
        rneg = rhs->neg;
    }
    size_t qalloc = qn + 1, ralloc = rn + 1;
    if (quo != nullptr) {
        if (quo->fixed_dig) {
            set_from_mag(quo, q, qn, qneg);
            m_free(q);
        } else {
            adopt(quo, q, qalloc, qn, qneg);
        }
    } else {
        m_free(q);
    }
    if (rem != nullptr) {
        if (rem->fixed_dig) {
            set_from_mag(rem, r, rn, rneg);
            m_free(r);
        } else {
            adopt(rem, r, ralloc, rn, rneg);
        }
    } else {
        m_free(r);
    }
}

int32_t mpz_hash(const mpz_t *z) {
    uint32_t h = 0;
    for (size_t i = z->len; i-- > 0;) {
        h = (h << MPZ_DIG_SIZE) | z->dig[i];
    }
    return z->neg ? int32_t(0u - h) : int32_t(h);
}

bool mpz_as_ll_checked(const mpz_t *z, long long *value) {
    if (z->len > MPZ_NUM_DIG_FOR_LL) {
        return false;
    }
    unsigned long long mag = 0;
    for (size_t i = z->len; i-- > 0;) {
        mag = (mag << MPZ_DIG_SIZE) | z->dig[i];
    }
    if (z->neg) {
        if (mag > (1ULL << 63)) {
            return false;
        }
        *value = static_cast<long long>(0ULL - mag);
    } else {
        if (mag > (1ULL << 63) - 1) {
            return false;
        }
        *value = static_cast<long long>(mag);
    }
    return true;
}

bool mpz_as_int_checked(const mpz_t *z, int32_t *value) {
    if (z->len > MPZ_NUM_DIG_FOR_INT) {
        return false;  // the usual answer for a big result, without assembling it
    }
    long long v;
    if (!mpz_as_ll_checked(z, &v) || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *value = int32_t(v);
    return true;
}

uint32_t mpz_as_uint_truncated(const mpz_t *z) { return uint32_t(mpz_hash(z)); }

bool mpz_as_bytes(const mpz_t *z, bool big_endian, bool is_signed, size_t len, uint8_t *buf) {
    size_t bits = mpz_bit_length(z);
    size_t room = len * 8;
    bool fits;
    if (!is_signed) {
        fits = !z->neg && bits <= room;
    } else if (!z->neg) {
        fits = bits < room || bits == 0;
    } else {
        // -2^(room-1) still fits: a magnitude that is exactly that power of two
        bool pow2 = bits > 0 && (bits - 1) / MPZ_DIG_SIZE == z->len - 1 &&
                    z->dig[z->len - 1] == (1u << ((bits - 1) % MPZ_DIG_SIZE)) &&
                    mpn_strip(z->dig, z->len - 1) == 0;
        fits = bits < room || (bits == room && pow2);
    }
    if (!fits) {
        return false;
    }
    mpz_dbl_dig_t carry = 1;
    // the digits in two's complement, then their bytes
    for (size_t i = 0; i < (len + 1) / 2; ++i) {
        mpz_dbl_dig_t d = i < z->len ? z->dig[i] : 0;
        if (z->neg) {
            d = (~d & MPZ_DIG_MASK) + carry;
            carry = d >> MPZ_DIG_SIZE;
            d &= MPZ_DIG_MASK;
        }
        for (size_t h = 0; h < 2; ++h) {
            size_t k = 2 * i + h;  // byte from the least significant end
            if (k < len) {
                buf[big_endian ? len - 1 - k : k] = uint8_t(d >> (8 * h));
            }
        }
    }
    return true;
}

double mpz_as_float_rounded(const mpz_t *z, unsigned mant_bits) {
    size_t bits = mpz_bit_length(z);
    if (bits == 0) {
        return 0.0;
    }
    if (bits > 1100) {
        return z->neg ? -HUGE_VAL : HUGE_VAL;
    }
    // The top mant_bits bits, then round half to even on the rest.
    unsigned long long m = 0;
    size_t take = bits < mant_bits ? bits : mant_bits;
    for (size_t i = 0; i < take; ++i) {
        m = (m << 1) | (mpn_bit(z->dig, z->len, bits - 1 - i) ? 1 : 0);
    }
    long e = long(bits) - long(take);
    if (e > 0) {
        bool half = mpn_bit(z->dig, z->len, size_t(e - 1));
        bool sticky = false;
        for (size_t i = 0; i + 1 < size_t(e) && !sticky; ++i) {
            sticky = mpn_bit(z->dig, z->len, i);
        }
        if (half && (sticky || (m & 1) != 0)) {
            m += 1;  // may carry to mant_bits + 1 bits, still exact in a double
        }
    }
    double f = std::ldexp(double(m), int(e));
    return z->neg ? -f : f;
}

double mpz_as_float(const mpz_t *z) { return mpz_as_float_rounded(z, 53); }

size_t mpz_as_str_size(const mpz_t *z, unsigned base, const char *prefix, char comma) {
    unsigned log2 = 0;
    while ((2u << log2) <= base) {
        ++log2;
    }
    size_t digits = z->len * MPZ_DIG_SIZE / log2 + 2;
    size_t n = digits + 2 + (prefix != nullptr ? std::strlen(prefix) : 0);
    if (comma != 0) {
        n += digits / 3;
    }
    return n;
}

size_t mpz_as_str_inpl(const mpz_t *z, unsigned base, const char *prefix, char base_char, char comma, char *str) {
    char *s = str;
    unsigned group = base == 10 ? 3 : 4;
    size_t emitted = 0;
    auto emit = [&](unsigned v) {
        if (comma != 0 && emitted > 0 && emitted % group == 0) {
            *s++ = comma;
        }
        *s++ = char(v < 10 ? '0' + v : base_char + (v - 10));
        ++emitted;
    };
    if (z->len == 0) {
        emit(0);
    } else {
        // divide a copy by the largest power of the base that fits a digit, then split
        // each remainder into k digits
        mpz_dbl_dig_t chunk = base;
        unsigned k = 1;
        while (chunk * base <= MPZ_DIG_MASK) {
            chunk *= base;
            ++k;
        }
        size_t n = z->len;
        mpz_dig_t *copy = new_digits(n);
        std::memcpy(copy, z->dig, n * sizeof(mpz_dig_t));
        while (n > 0) {
            mpz_dbl_dig_t r = mpn_div_dig(copy, copy, n, chunk);
            n = mpn_strip(copy, n);
            if (n == 0) {
                while (r != 0) {  // the last chunk without leading zeros
                    emit(unsigned(r % base));
                    r /= base;
                }
            } else {
                for (unsigned i = 0; i < k; ++i) {
                    emit(unsigned(r % base));
                    r /= base;
                }
            }
        }
        m_free(copy);
    }
    if (prefix != nullptr) {
        for (size_t i = std::strlen(prefix); i-- > 0;) {
            *s++ = prefix[i];
        }
    }
    if (z->neg) {
        *s++ = '-';
    }
    size_t len = size_t(s - str);
    for (size_t i = 0; i < len / 2; ++i) {
        char t = str[i];
        str[i] = str[len - 1 - i];
        str[len - 1 - i] = t;
    }
    str[len] = '\0';
    return len;
}
