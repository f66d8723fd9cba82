// Number text into objects: integers in any base and single-precision decimals.
#include "py/parsenum.h"

#include <cmath>
#include <cstring>

#include "py/malloc.h"
#include "py/objint.h"
#include "py/runtime_raise.h"

// Turns number text into integer and float objects, bounded by an explicit length rather than a
// terminating zero. Integers accumulate in 32 bits and go to the big-integer parser once they
// outgrow a small int. Decimals become a 32-bit mantissa and a power of ten, which are combined in
// double and rounded to zv_float_t at the end. zv_parse_num_decimal adds signs, blanks, infinities
// and imaginary parts around that scan. Malformed text in either object parser ends in
// raise_bad_number, where the presence of a lexer decides the exception.
static bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A lexer overrides type: the error is then a SyntaxError located through it. A negative base
// means that msg has no placeholder to fill, so callers must pass a base of 0 or more exactly when
// msg contains %d.
[[noreturn]] static void raise_bad_number(zv_lexer_t *lex, zv_rom_error_text_t msg, const zv_obj_type_t *type,
                                          int base) {
    if (lex != nullptr) {
        if (base >= 0) {
            zv_lexer_raise_at(lex, zv_obj_new_exception_msg_varg(&zv_type_SyntaxError, msg, base));
        }
        zv_lexer_raise_syntax_error(lex, &zv_type_SyntaxError, msg);
    }
    if (base >= 0) {
        zv_raise_msg_varg(type, msg, base);
    }
    zv_raise_msg(type, msg);
}

zv_obj_t zv_parse_num_integer(const char *str, size_t len, int base, zv_lexer_t *lex) {
    // Callers cannot pass 1, which leaves it free as the internal marker for a base-0 number that
    // starts with 0 but has no prefix.
    if (base != 0 && (base < 2 || base > 36)) {
        zv_raise_ValueError(ZV_ERROR_TEXT("int() arg 2 must be >= 2 and <= 36"));
    }
    const char *p = str;
    const char *top = str + len;
    while (p < top && is_blank(*p)) {
        ++p;
    }
    bool neg = false;
    if (p < top && (*p == '+' || *p == '-')) {
        neg = *p == '-';
        ++p;
    }
    bool had_prefix = false;
    // A prefix counts only if the base is 0 or agrees with it; otherwise its letter may be a
    // digit. With base 16, "0b1" has no prefix and reads as the digits 0, b, 1, giving 177.
    if (top - p >= 2 && p[0] == '0') {
        char c = char(p[1] | 0x20);
        if ((c == 'x' && (base == 0 || base == 16)) || (c == 'o' && (base == 0 || base == 8)) ||
            (c == 'b' && (base == 0 || base == 2))) {
            base = c == 'x' ? 16 : c == 'o' ? 8 : 2;
            p += 2;
            had_prefix = true;
        }
    }
    if (base == 0) {
        base = (p < top && *p == '0') ? 1 : 10;  // base 1: only further zeros
    }

    // Digits, with single underscores between them (and after a prefix). The value
    // accumulates in 32 bits while it stays a small int; a longer number is parsed again
    // by the big-integer parser from the digits alone.
    const char *digits = p;
    uint32_t mag = 0;
    bool small = true;
    size_t n_digits = 0;
    bool bad = false;
    for (; p < top; ++p) {
        char c = *p;
        if (c == '_') {
            // not first (unless after a prefix), not doubled, not last
            bool after_prefix = p == digits && had_prefix;
            if ((n_digits == 0 && !after_prefix) || p + 1 >= top || p[1] == '_') {
                bad = true;
                break;
            }
            continue;
        }
        int dig;
        if (c >= '0' && c <= '9') {
            dig = c - '0';
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
            dig = (c | 0x20) - 'a' + 10;
        } else {
            break;
        }
        // The base-1 marker accepts the digit 0 alone, so in base 0 "00" is zero while "012" stops
        // at the 1 and is rejected as leftover text.
        if (dig >= (base == 1 ? 1 : base)) {
            break;
        }
        ++n_digits;
        if (small) {
            uint64_t next = uint64_t(mag) * unsigned(base == 1 ? 10 : base) + unsigned(dig);
            // One more than the largest small int is let through because the sign is applied
            // later, and the negative range reaches one further. The sum is formed in 64 bits, so
            // it cannot wrap before this test.
            if (next > uint64_t(ZV_SMALL_INT_MAX) + 1) {
                small = false;
            } else {
                mag = uint32_t(next);
            }
        }
    }
    if (n_digits > 0 && p > digits && p[-1] == '_') {
        bad = true;  // a trailing underscore
    }
    const char *end = p;
    while (p < top && is_blank(*p)) {
        ++p;
    }
    // Leftover text, an absence of digits and misplaced underscores all fail here. "0x" fails
    // because the prefix is not counted as a digit, and the base-1 marker is reported as the 0 the
    // caller passed.
    if (bad || n_digits == 0 || p != top) {
        raise_bad_number(lex, ZV_ERROR_TEXT("invalid syntax for integer with base %d"), &zv_type_ValueError,
                         base == 1 ? 0 : base);
    }
    if (small) {
        long long v = neg ? -static_cast<long long>(mag) : static_cast<long long>(mag);
        return zv_obj_new_int_from_ll(v);
    }
    // Sized by the digits counted, since underscores are dropped in the copy. The base-1 marker
    // never gets this far: its digits are all zeros, so its value stays small.
    char *buf = m_new<char>(n_digits + 1);
    size_t k = 0;
    for (const char *q = digits; q < end; ++q) {
        if (*q != '_') {
            buf[k++] = *q;
        }
    }
    const char *text = buf;
    zv_obj_t r = zv_obj_new_int_from_str_len(&text, k, neg, unsigned(base));
    m_free(buf);
    return r;
}

// num x 10^d with one rounding of each power step; exact for |d| <= 22.
double zv_decimal_exp_wide(double num, int d) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    bool neg = d < 0;
    unsigned n = unsigned(neg ? -d : d);
    if (n > 400) {
        n = 400;  // beyond any float: 0 or inf either way
    }
    // The power is applied in steps of at most 22, the end of the table: an exponent of -45
    // divides by 1e22, 1e22 and 1e1. Zero and infinity stop the loop early, as further scaling
    // cannot change them.
    while (n > 0 && num != 0 && !std::isinf(num)) {
        unsigned k = n > 22 ? 22 : n;
        num = neg ? num / kPow10[k] : num * kPow10[k];
        n -= k;
    }
    return num;
}

zv_float_t zv_decimal_exp(zv_float_t num, int dec_exp) {
    if (dec_exp == 0 || num == 0) {
        return num;
    }
    // Scaled in double and rounded once: a single-precision 5^d is inexact beyond d = 10
    // and its error showed in the last bits of read-back values (texts printed as the
    // shortest form then read as a neighbouring float by any correct reader).
    return zv_float_t(zv_decimal_exp_wide(double(num), dec_exp));
}

// Signs are left to the caller. *result is written only when digits were found and any exponent is
// complete, so a return of str or null leaves it as it was. "1.05" yields mantissa 105 and
// adjustment -2, thus 105 / 100.
const char *zv_parse_float_internal(const char *str, size_t len, zv_float_t *result) {
    const char *p = str;
    const char *top = str + len;
    // The largest mantissa that may still take a digit: 429496727 * 10 + 9 is 4294967279, which
    // fits in 32 bits.
    constexpr uint32_t kMantLimit = 429496727;
    uint32_t mant = 0;
    long long adj = 0;
    size_t zeros_int = 0, zeros_frac = 0;
    bool in_frac = false;
    bool any_digit = false;

    // Once the mantissa is full, an extra integer digit raises the exponent by one, while an extra
    // fraction digit is dropped, being below the precision kept.
    auto add_digit = [&](unsigned d, bool frac) {
        if (mant <= kMantLimit) {
            mant = mant * 10 + d;
            if (frac) {
                adj -= 1;
            }
        } else if (!frac) {
            adj += 1;  // a digit beyond the mantissa only scales
        }
    };

    for (; p < top; ++p) {
        char c = *p;
        if (c == '_') {
            continue;
        }
        if (c >= '0' && c <= '9') {
            any_digit = true;
            // Zeros are only counted until a nonzero digit shows that they matter, so trailing
            // ones use up no mantissa room. In "100.5" the two zeros are flushed before the 5,
            // giving 1005 with adjustment -1; in "100.00" the mantissa stays 1 and the adjustment
            // becomes 2.
            if (c == '0') {
                if (in_frac) {
                    zeros_frac += 1;
                } else {
                    zeros_int += 1;
                }
                continue;
            }
            for (; zeros_int > 0; --zeros_int) {
                add_digit(0, false);
            }
            for (; zeros_frac > 0; --zeros_frac) {
                add_digit(0, true);
            }
            add_digit(unsigned(c - '0'), in_frac);
        } else if (c == '.' && !in_frac) {
            in_frac = true;
        } else {
            break;
        }
    }
    if (!any_digit) {
        return str;  // nothing that reads as a number
    }
    adj += static_cast<long long>(zeros_int);  // trailing integer zeros; fraction zeros vanish

    long long exp = 0;
    if (p < top && (*p | 0x20) == 'e') {
        ++p;
        bool exp_neg = false;
        if (p < top && (*p == '+' || *p == '-')) {
            exp_neg = *p == '-';
            ++p;
        }
        bool any = false;
        for (; p < top; ++p) {
            if (*p == '_') {
                continue;
            }
            if (*p < '0' || *p > '9') {
                break;
            }
            any = true;
            // Further exponent digits are consumed but ignored beyond this size, so a very long
            // exponent cannot overflow and is still read to its end.
            if (exp <= 107374180) {
                exp = exp * 10 + (*p - '0');
            }
        }
        if (!any) {
            return nullptr;
        }
        if (exp_neg) {
            exp = -exp;
        }
    }
    // Clamped only after both parts are added, so that a long run of fraction zeros and a large
    // positive exponent can cancel. The clamp also makes the cast to int fit.
    long long total = adj + exp;
    if (total > 100000) {
        total = 100000;
    } else if (total < -100000) {
        total = -100000;
    }
    *result = zv_float_t(zv_decimal_exp_wide(double(mant), int(total)));  // the mantissa is exact in double
    return p;
}

// Ignores the case of the text by setting bit 0x20, so word must be given in lower case. It
// matches a prefix; the caller deals with what follows.
static bool match_word(const char *p, const char *top, const char *word) {
    size_t n = std::strlen(word);
    if (size_t(top - p) < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if ((p[i] | 0x20) != word[i]) {
            return false;
        }
    }
    return true;
}

// Weak, so a strong definition elsewhere in the program replaces it at link time; without one,
// every complex value raises.
[[gnu::weak]] zv_obj_t zv_obj_new_complex(zv_float_t real, zv_float_t imag) {
    (void)real;
    (void)imag;
    zv_raise_NotImplementedError(ZV_ERROR_TEXT("complex values not supported"));
}

// Each pass reads one signed part. A second pass happens only with force_complex, after a real
// part with text behind it: "1+2j" stores 1 in real, then reads +2j and returns both. Every break
// leads to the raise at the end.
zv_obj_t zv_parse_num_decimal(const char *str, size_t len, bool allow_imag, bool force_complex, zv_lexer_t *lex) {
    const char *p = str;
    const char *top = str + len;
    zv_float_t real = 0;
    bool have_real = false;
    for (;;) {
        while (p < top && is_blank(*p)) {
            ++p;
        }
        bool neg = false;
        if (p < top && (*p == '+' || *p == '-')) {
            neg = *p == '-';
            ++p;
        }
        const char *start = p;
        zv_float_t f = 0;
        if (match_word(p, top, "inf")) {
            p += 3;
            if (match_word(p, top, "inity")) {
                p += 5;
            }
            f = INFINITY;
        } else if (match_word(p, top, "nan")) {
            p += 3;
            f = NAN;
        } else {
            const char *q = zv_parse_float_internal(p, size_t(top - p), &f);
            if (q == nullptr) {
                break;
            }
            p = q;
        }
        bool imag = false;
        if (allow_imag && p < top && (*p | 0x20) == 'j') {
            if (p == start) {
                f = 1;  // a bare j
            }
            imag = true;
            ++p;
        }
        // Nothing was consumed after the optional sign, as with empty text or a lone "+". A bare j
        // has already moved p and does not stop here.
        if (p == start) {
            break;
        }
        if (neg) {
            f = -f;  // flips the sign bit, also of NaN
        }
        while (p < top && is_blank(*p)) {
            ++p;
        }
        if (p < top) {
            if (force_complex && !imag && !have_real) {
                real = f;
                have_real = true;
                continue;
            }
            break;
        }
        // Only reached with all text used up. With force_complex, "2" gives 2 with a zero
        // imaginary part, while "1+2" fails because its second part has no j.
        if (imag || force_complex) {
            if (!imag && !have_real) {
                return zv_obj_new_complex(f, 0);
            }
            if (!imag) {
                break;  // a second part must be imaginary
            }
            return zv_obj_new_complex(have_real ? real : 0, f);
        }
        return zv_obj_new_float(f);
    }
    raise_bad_number(lex, ZV_ERROR_TEXT("invalid syntax for number"), &zv_type_ValueError, -1);
}
