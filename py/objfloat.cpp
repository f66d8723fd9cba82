// `float`: single precision boxed in the word.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "py/objcomplex.h"
#include "py/objfloat.h"
#include "py/objint.h"
#include "py/parsenum.h"
#include "py/runtime_raise.h"

// --- float to text ---------------------------------------------------------------------

namespace {

// Formatting results are judged on what the object word keeps: the top 30 bits.
bool same_30(zv_float_t a, zv_float_t b) {
    return (std::bit_cast<uint32_t>(a) & ~uint32_t(3)) == (std::bit_cast<uint32_t>(b) & ~uint32_t(3));
}

uint32_t pow10_u32(int n) {
    uint32_t r = 1;
    while (n-- > 0) {
        r *= 10;
    }
    return r;
}

// A bounded writer: the caps in zv_format_float keep every layout inside the buffer,
// this only makes a miscount harmless.
struct out_t {
    char *p;
    char *end;
    void put(char c) {
        if (p < end) {
            *p++ = c;
        }
    }
};

}  // namespace

// One candidate: D digits of the mantissa, then `fill` filler zeros, the point after
// digit `dec` (255: "0." is already written), the exponent x for the e and g forms.
size_t zv_format_mantissa(uint32_t mantissa, uint32_t cap, char *buf, char *end, char pres, int D, int G,
                          int fill, int dec, int x, char e_char, bool alt) {
    out_t o{buf, end};
    if (mantissa >= cap) {
        // rounding carried into a new digit
        if (pres == 'f') {
            D += 1;
            if (dec != 255) {
                dec += 1;
            }
        } else {
            x += 1;
            mantissa /= 10;
        }
    }
    char digits[12];
    for (int i = D - 1; i >= 0; --i) {
        digits[i] = char('0' + mantissa % 10);
        mantissa /= 10;
    }
    bool strip = pres == 'g' && !alt;  // the alternate form keeps them, and the point
    bool exp_form = pres == 'e';
    if (pres == 'g') {
        if (!alt) {
            fill = 0;  // trailing zeros go anyway; the integer part is completed below
        }
        if (x < 0 && x >= -4) {
            while (strip && D > 1 && digits[D - 1] == '0') {
                --D;
            }
            o.put('0');
            o.put('.');
            for (int i = 0; i < -x - 1; ++i) {
                o.put('0');
            }
            for (int i = 0; i < D + (alt ? fill : 0); ++i) {
                o.put(i < D ? digits[i] : '0');
            }
            return size_t(o.p - buf);
        }
        if (x > 0 && x < G) {
            dec = x + 1;
            if (dec > D + fill) {
                fill = dec - D;
            }
        } else {
            dec = 1;
            exp_form = x != 0;
        }
    } else if (pres == 'e') {
        dec = 1;
    }
    int total = D + fill;
    bool point = false;
    for (int i = 0; i < total; ++i) {
        if (i == dec) {
            o.put('.');
            point = true;
        }
        o.put(i < D ? digits[i] : '0');
    }
    if (alt && !point && pres != 'f') {
        o.put('.');
    }
    if (strip && point) {
        while (o.p > buf && o.p[-1] == '0') {
            --o.p;
        }
        if (o.p > buf && o.p[-1] == '.') {
            --o.p;
        }
    }
    if (exp_form) {
        o.put(e_char);
        o.put(x < 0 ? '-' : '+');
        unsigned ax = unsigned(x < 0 ? -x : x);
        if (ax > 99) {
            o.put(char('0' + ax / 100));
        }
        o.put(char('0' + ax / 10 % 10));
        o.put(char('0' + ax % 10));
    }
    return size_t(o.p - buf);
}

size_t zv_format_float(zv_float_t f, char *buf, size_t buf_size, char fmt, int prec, char sign, bool alt) {
    char *p = buf;
    char *end = buf + buf_size - 1;  // room for the terminating zero
    if (std::signbit(f) && !std::isnan(f)) {
        *p++ = '-';
        f = -f;
    } else if (sign != 0) {
        *p++ = sign;
    }
    int avail = int(end - p);
    bool upper = fmt >= 'A' && fmt <= 'Z';
    if (std::isinf(f) || std::isnan(f)) {
        const char *w = std::isinf(f) ? (upper ? "INF" : "inf") : (upper ? "NAN" : "nan");
        for (int i = 0; i < 3; ++i) {
            *p++ = w[i];
        }
        *p = '\0';
        return size_t(p - buf);
    }
    char pres = char(fmt | 0x20);
    if (pres != 'f' && pres != 'g') {
        pres = 'e';
    }
    char e_char = upper ? 'E' : 'e';
    int G;
    if (prec < 0) {
        prec = 6;
        G = std::min(6, avail - 3);
    } else if (prec == 99) {
        prec = 9;
        G = 16;
    } else {
        G = std::min(prec, avail - 3);
    }

    // decimal exponent: 10^x <= f < 10^(x+1), with the powers the parser itself makes
    int x = 0;
    if (f != 0) {
        int bexp = int((std::bit_cast<uint32_t>(f) >> 23) & 0xff) - 127;
        x = int(float(bexp) * 0.30103f);
        while (x > -45 && zv_decimal_exp(1.0f, x) > f) {
            --x;
        }
        while (x < 38 && zv_decimal_exp(1.0f, x + 1) <= f) {
            ++x;
        }
    }
    if (pres == 'f' && x > 0 && prec + x + 2 > avail) {
        pres = 'g';
        prec += 1;
        G = std::min(prec, avail - 3);
    }

    int N, Z = 0, L = 0;
    if (pres == 'e') {
        N = prec + 1;
    } else if (pres == 'g') {
        N = prec == 0 ? 1 : prec;
    } else {
        if (prec >= avail - 2) {
            prec = avail - 3;
        }
        if (x >= 0) {
            N = prec + x + 1;
        } else if (prec <= 2 || x >= -2) {
            N = prec + 1;
        } else {
            L = std::min(-x, prec) - 2;
            N = prec - L;
        }
    }
    if (N > 9) {
        Z = N - 9;
        N = 9;
    }
    int overhead = pres == 'f' ? 3 + L : 7;
    if (N + Z + overhead > avail) {
        Z = std::max(0, avail - overhead - N);
    }

    int dec = 1;
    char *digits_at = p;
    if (pres == 'f') {
        if (x >= 0) {
            dec = x + 1;
        } else if (L > 0) {
            *digits_at++ = '0';
            *digits_at++ = '.';
            for (int i = 0; i < L; ++i) {
                *digits_at++ = '0';
            }
            dec = 255;
        }
    }

    size_t len = 0;
    for (int D = std::min(N, 6);; ++D) {
        uint32_t cap = pow10_u32(D);
        int s = D - x - 1;
        if (pres == 'f' && x < 0) {
            s = L > 0 ? D + L : D - 1;
        }
        // the scaled value in double: its nearest integer is the nearest D-digit text,
        // and exact halves (0.125 to two places) are seen as ties
        double t = zv_decimal_exp_wide(double(f), s);
        if (t > 4294967040.0) {
            t = 4294967040.0;
        }
        uint32_t m = uint32_t(std::nearbyint(t));
        int fill = N + Z - D;
        auto try_m = [&](uint32_t cand, zv_float_t *back) {
            len = size_t(digits_at - p) + zv_format_mantissa(cand, cap, digits_at, end, pres, D, G, fill, dec, x, e_char, alt);
            zv_float_t r = 0;
            zv_parse_float_internal(p, len, &r);
            *back = r;
            return same_30(r, f);
        };
        zv_float_t r;
        if (try_m(m, &r)) {
            break;
        }
        // The start is the nearest D-digit text (scaled in double, ties to even), so the
        // only other one that can read back is its neighbour towards f: reading back is
        // monotonic. When neither does, the nearest is the closest text of this length.
        uint32_t next = r < f ? m + 1 : (m > 0 ? m - 1 : m);
        if (next != m && try_m(next, &r)) {
            break;
        }
        if (D == N) {
            try_m(m, &r);
            break;
        }
    }
    p += len;
    *p = '\0';
    return size_t(p - buf);
}


static void float_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    zv_print_float(print, double(zv_obj_float_get(o)), 'g', PF_FLAG_ALWAYS_DECIMAL, ' ', 0, ZV_FLOAT_REPR_PREC);
}

zv_float_t zv_float_mod(zv_float_t x, zv_float_t y) {
    zv_float_t m = std::fmod(x, y);
    if (m == 0) {
        return std::copysign(zv_float_t(0), y);
    }
    if ((m < 0) != (y < 0)) {
        m += y;
    }
    return m;
}

void zv_obj_float_divmod(zv_float_t *x, zv_float_t *y) {
    zv_float_t a = *x, b = *y;
    zv_float_t mod = std::fmod(a, b);
    zv_float_t div = (a - mod) / b;
    if (mod == 0) {
        mod = std::copysign(zv_float_t(0), b);
    } else if ((mod < 0) != (b < 0)) {
        mod += b;
        div -= 1;
    }
    zv_float_t q;
    if (div != 0) {
        // div is within rounding of an integer; take the nearest one
        q = std::floor(div);
        if (div - q > 0.5f) {
            q += 1;
        }
    } else {
        q = std::copysign(zv_float_t(0), a / b);
    }
    *x = q;
    *y = mod;
}

static bool get_number(zv_obj_t o, double *v) {
    if (zv_obj_is_float(o)) {
        *v = zv_obj_float_get(o);
        return true;
    }
    if (zv_obj_is_exact_type(o, &zv_type_int)) {
        *v = zv_obj_int_as_float_impl(o);  // wider than a machine word
        return true;
    }
    zv_int_t i;
    if (zv_obj_is_int(o) || zv_obj_is_bool(o)) {
        if (zv_obj_get_int_maybe(o, &i)) {
            *v = double(i);
            return true;
        }
    }
    return false;
}

bool zv_obj_get_float_maybe(zv_obj_t o, zv_float_t *f) {
    double v;
    if (get_number(o, &v)) {
        *f = zv_float_t(v);
        return true;
    }
    // the conversion slot: __float__ of a class, a native float subclass
    const zv_obj_type_t *type = zv_obj_get_type(o);
    if (!ZV_OBJ_TYPE_HAS_SLOT(type, unary_op)) {
        return false;
    }
    zv_obj_t r = ZV_OBJ_TYPE_GET_SLOT(type, unary_op)(ZV_UNARY_OP_FLOAT_MAYBE, o);
    if (r == ZV_OBJ_NULL || r == zv_const_notimplemented) {
        return false;
    }
    if (!zv_obj_is_float(r)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("__float__ returned non-float (type %s)"),
                          zv_obj_get_type_str(r));
    }
    *f = zv_obj_float_get(r);
    return true;
}

static zv_obj_t float_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    if (n_kw != 0 || n_args > 1) {
        zv_raise_TypeError(ZV_ERROR_TEXT("function takes at most 1 argument"));
    }
    if (n_args == 0) {
        return zv_obj_new_float(0.0f);
    }
    if (zv_obj_is_str(args[0]) || zv_obj_is_type(args[0], &zv_type_bytes)) {
        // Text: the literal syntax with blanks around it, and inf/nan (the parser's job).
        size_t len;
        const char *text = reinterpret_cast<const char *>(zv_obj_str_get_data(args[0], &len));
        return zv_parse_num_decimal(text, len, false, false, nullptr);
    }
    zv_float_t v;
    if (!zv_obj_get_float_maybe(args[0], &v)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("can't convert %s to float"),
                          zv_obj_get_type_str(args[0]));
    }
    return zv_obj_new_float(v);
}

static zv_obj_t float_unary_op(zv_unary_op_t op, zv_obj_t o) {
    zv_float_t f = zv_obj_float_get(o);
    switch (op) {
        case ZV_UNARY_OP_BOOL:
            return zv_obj_new_bool(f != 0);
        case ZV_UNARY_OP_HASH: {
            // Truncated, so integral values hash as the equal int (1, 1.0 and True are
            // one key); beyond the small ints integral values take the int's hash.
            if (std::fabs(f) < 1073741824.0f) {
                return zv_obj_new_small_int(zv_int_t(f));
            }
            if (std::isfinite(f) && f == std::floor(f)) {
                return zv_obj_new_small_int(zv_hash_integral_float(f));
            }
            return zv_obj_new_small_int(zv_int_t(zv_obj_word(o) >> 2));
        }
        case ZV_UNARY_OP_POSITIVE:
        case ZV_UNARY_OP_FLOAT_MAYBE:
            return o;
        case ZV_UNARY_OP_NEGATIVE:
            return zv_obj_new_float(-f);
        case ZV_UNARY_OP_ABS:
            return zv_obj_new_float(std::fabs(f));
        default:
            return ZV_OBJ_NULL;
    }
}

static zv_obj_t float_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    if (op <= ZV_BINARY_OP_NOT_EQUAL && zv_obj_is_float(lhs) && zv_obj_is_int_or_bool(rhs)) {
        // exact against ints of any size: the swapped comparison from the int's side
        static const zv_binary_op_t swapped[] = {ZV_BINARY_OP_MORE, ZV_BINARY_OP_LESS, ZV_BINARY_OP_EQUAL,
            ZV_BINARY_OP_MORE_EQUAL, ZV_BINARY_OP_LESS_EQUAL, ZV_BINARY_OP_NOT_EQUAL};
        return zv_obj_int_compare_float(swapped[op], rhs, zv_obj_float_get(lhs));
    }
    if (op <= ZV_BINARY_OP_NOT_EQUAL && zv_obj_is_int_or_bool(lhs) && zv_obj_is_float(rhs)) {
        return zv_obj_int_compare_float(op, lhs, zv_obj_float_get(rhs));
    }
    if (zv_obj_is_complex(rhs) && zv_obj_is_float(lhs)) {
        return zv_obj_complex_binary_op(op, zv_obj_float_get(lhs), 0, rhs);
    }
    double a, b;
    if (!get_number(lhs, &a) || !get_number(rhs, &b)) {
        return ZV_OBJ_NULL;
    }
    switch (op) {
        case ZV_BINARY_OP_EQUAL:
            return zv_obj_new_bool(a == b);
        case ZV_BINARY_OP_NOT_EQUAL:
            return zv_obj_new_bool(a != b);
        case ZV_BINARY_OP_LESS:
            return zv_obj_new_bool(a < b);
        case ZV_BINARY_OP_MORE:
            return zv_obj_new_bool(a > b);
        case ZV_BINARY_OP_LESS_EQUAL:
            return zv_obj_new_bool(a <= b);
        case ZV_BINARY_OP_MORE_EQUAL:
            return zv_obj_new_bool(a >= b);
        default:
            return ZV_OBJ_NULL;
    }
}

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_float, ZV_QSTR_float,
    ZV_TYPEFLAG_JSON_PRINTABLE | ZV_TYPEFLAG_EQ_ANY_TYPE | ZV_TYPEFLAG_EQ_IRREFLEXIVE,
    make_new, float_make_new, print, float_print, unary_op, float_unary_op, binary_op, float_binary_op);
