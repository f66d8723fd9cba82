// Output sinks and the printf-like formatter.
#include "py/print.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "py/malloc.h"
#include "py/obj.h"
#include "py/objint.h"
#include "py/parsenum.h"
#include "py/runtime.h"
#include "py/qstr.h"
#include "py/runtime_raise.h"

// Turns text, integers, floats and string literals into bytes for a sink, which is a print_strn
// callback plus the data pointer passed back to it. zv_vprintf walks the format, takes the
// arguments in order and hands each one to a formatter. The number formatters build their digits
// apart from the sign and base prefix, and print_signed then decides whether fill goes between the
// two or around both. Padding itself is done in zv_print_strn. The formatters return the number of
// bytes they sent, fill included, so callers can add the results up. Nothing is remembered between
// calls.
static void plat_print_strn_thunk(void *data, const char *str, size_t len) {
    plat_print_strn(data, str, len);
}

const zv_print_t zv_plat_print = {nullptr, plat_print_strn_thunk};

// print_fill sends up to 16 of these per sink call, so both strings must stay at least as long as
// the cap used there.
static const char pad_spaces[] = "                ";
static const char pad_zeroes[] = "0000000000000000";

// Returns the byte count, not a character count. An empty string never reaches the sink.
int zv_print_str(const zv_print_t *print, const char *str) {
    size_t len = std::strlen(str);
    if (len > 0) {
        print->print_strn(print->data, str, len);
    }
    return int(len);
}

// The low seven bits carry the kind and PRINT_EXT_SINK is tested apart from them. Both tests must
// hold before a separator function may treat the sink as a zv_print_ext_t.
static bool has_ext_sink(zv_print_kind_t kind) { return (kind & 0x7f) == PRINT_JSON && (kind & PRINT_EXT_SINK); }

void zv_print_item_separator(const zv_print_t *print, zv_print_kind_t kind) {
    if (has_ext_sink(kind)) {
        // The flag in kind is the caller's promise that print really is the start of a
        // zv_print_ext_t. Setting it for a plain zv_print_t would make these reads run past the
        // object.
        auto *ext = reinterpret_cast<const zv_print_ext_t *>(print);
        print->print_strn(print->data, ext->item_separator, ext->item_separator_len);
    } else {
        print->print_strn(print->data, ", ", 2);
    }
}

void zv_print_key_separator(const zv_print_t *print, zv_print_kind_t kind) {
    if (has_ext_sink(kind)) {
        auto *ext = reinterpret_cast<const zv_print_ext_t *>(print);
        print->print_strn(print->data, ext->key_separator, ext->key_separator_len);
    } else {
        print->print_strn(print->data, ": ", 2);
    }
}

// The grouping character sits in the top bits of flags, above the PF_ bits. Zero there means no
// grouping.
static unsigned sep_of(unsigned flags) { return flags >> PF_FLAG_SEP_POS; }

// Zero fill that continues the digit grouping of text (its leading group is counted
// up to the first separator, decimal point or other non-digit). Returns the count.
static int print_grouped_zero_fill(const zv_print_t *print, const char *str, size_t len, char sep, int pad);
// A zero or negative pad prints nothing. Blanks and zeros go out in chunks, and any other fill
// goes out one byte per sink call.
static void print_fill(const zv_print_t *print, char fill, int pad) {
    const char *chars = fill == ' ' ? pad_spaces : fill == '0' ? pad_zeroes : nullptr;
    while (pad > 0) {
        if (chars != nullptr) {
            int n = pad > 16 ? 16 : pad;
            print->print_strn(print->data, chars, size_t(n));
            pad -= n;
        } else {
            print->print_strn(print->data, &fill, 1);
            pad -= 1;
        }
    }
}

// Builds the zeros from right to left, starting next to the text. With "1,234", sep ',' and pad 3,
// the leading group holds one digit, so two zeros complete it, then a separator and one more zero
// follow. The fill is "0,00" and the output "0,001,234". That is 4 characters for a pad of 3,
// which is why the real count is returned.
static int print_grouped_zero_fill(const zv_print_t *print, const char *str, size_t len, char sep, int pad) {
    // The grouping already in the text decides the group size (decimal text groups by
    // 3 with either separator); without one, ',' groups by 3 and '_' by 4.
    unsigned group = sep == '_' ? 4 : 3;
    const char *first_sep = static_cast<const char *>(std::memchr(str, sep, len));
    if (first_sep != nullptr) {
        const char *p = first_sep + 1;
        const char *end = str + len;
        // Hex letters count as group members, so the size of a group in hexadecimal text is
        // measured correctly too.
        while (p < end && ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) {
            ++p;
        }
        if (p - first_sep - 1 > 0) {
            group = unsigned(p - first_sep - 1);
        }
    }
    unsigned lead = 0;
    while (lead < len && str[lead] >= '0' && str[lead] <= '9') {
        ++lead;
    }
    // Text that does not begin with a digit, such as "inf", has no group to continue and gets
    // plain zeros. The limit of 60 protects buf: the loop below can end one past pad, so it writes
    // at most 61 bytes.
    if (lead == 0 || pad > 60) {
        print_fill(print, '0', pad);
        return pad;
    }
    char buf[64];
    int n = 0;
    // A leading group that is already full must start at group, not at 0, so that the separator
    // comes first. "123" with pad 2 yields "0," and prints as "0,123".
    unsigned in_group = lead % group == 0 ? group : lead % group;
    while (n < pad) {
        if (in_group == group) {
            buf[n++] = sep;
            in_group = 0;
        }
        buf[n++] = '0';  // a separator is always followed by a digit: none leads
        ++in_group;
    }
    for (int i = 0; i < n / 2; ++i) {
        char t = buf[i];
        buf[i] = buf[n - 1 - i];
        buf[n - 1 - i] = t;
    }
    print->print_strn(print->data, buf, size_t(n));
    return n;
}

// The width is a minimum in bytes, and longer text is printed whole. Centring is tested before
// left adjustment, and with neither flag the text is right-adjusted.
int zv_print_strn(const zv_print_t *print, const char *str, size_t len, unsigned flags, char fill, int width) {
    int pad = width - int(len);
    int left = 0;
    int right = 0;
    if (pad > 0) {
        if (flags & PF_FLAG_CENTER_ADJUST) {
            // An odd remainder goes to the right: a pad of 5 gives 2 before the text and 3 after
            // it.
            left = pad / 2;
            right = pad - left;
        } else if (flags & PF_FLAG_LEFT_ADJUST) {
            right = pad;
        } else {
            left = pad;
        }
    }
    int total = int(len);
    if (left > 0) {
        char sep = char(sep_of(flags));
        // Only a right-adjusted zero fill continues the grouping. Its length may exceed left by
        // one, so the returned count is added instead of left.
        if (fill == '0' && sep != 0 && right == 0) {
            total += print_grouped_zero_fill(print, str, len, sep, left);
        } else {
            print_fill(print, fill, left);
            total += left;
        }
    }
    if (len > 0) {
        print->print_strn(print->data, str, len);
    }
    if (right > 0) {
        print_fill(print, fill, right);
        total += right;
    }
    return total;
}

// Sign (and prefix) then body, with the fill between them when zero-filling or when
// the fill belongs after the sign; otherwise the whole padded as one text.
static int print_signed(const zv_print_t *print, const char *prefix, size_t prefix_len, const char *body,
                        size_t body_len, unsigned flags, char fill, int width) {
    bool adjusted = (flags & (PF_FLAG_LEFT_ADJUST | PF_FLAG_CENTER_ADJUST)) != 0;
    // Here the sign goes out first and the body is filled to the remaining width. "-" and "42"
    // with fill '0' and width 6 give "-00042". The adjustment flags are cleared so that the whole
    // fill lands between sign and digits.
    if (prefix_len > 0 && ((fill == '0' && !adjusted) || (flags & PF_FLAG_PAD_AFTER_SIGN))) {
        print->print_strn(print->data, prefix, prefix_len);
        return int(prefix_len) +
               zv_print_strn(print, body, body_len, flags & ~unsigned(PF_FLAG_LEFT_ADJUST | PF_FLAG_CENTER_ADJUST),
                             fill, width - int(prefix_len));
    }
    // Sign and body are joined so that one padding step surrounds both. "-42" in a blank-filled
    // width of 6 becomes three blanks and then "-42".
    char buf[96];
    if (prefix_len + body_len <= sizeof(buf)) {
        std::memcpy(buf, prefix, prefix_len);
        std::memcpy(buf + prefix_len, body, body_len);
        return zv_print_strn(print, buf, prefix_len + body_len, flags, fill, width);
    }
    print->print_strn(print->data, prefix, prefix_len);
    return int(prefix_len) + zv_print_strn(print, body, body_len, flags, fill, width - int(prefix_len));
}

// The sign and base prefix ("-0x", "+0b", ...) that stand before the digits; returns its length.
static size_t sign_and_base_prefix(char prefix[4], bool neg, unsigned base, bool upper, unsigned flags) {
    // At most one sign character and two base characters are written, so four bytes are enough.
    // The result is not null-terminated, and callers must use the returned length.
    size_t prefix_len = 0;
    if (neg) {
        prefix[prefix_len++] = '-';
    } else if (flags & PF_FLAG_SHOW_SIGN) {
        prefix[prefix_len++] = '+';
    } else if (flags & PF_FLAG_SPACE_SIGN) {
        prefix[prefix_len++] = ' ';
    }
    // Base 10 has no prefix. Octal gets a bare "0" unless PF_FLAG_SHOW_OCTAL_LETTER also asks for
    // the letter.
    if (flags & PF_FLAG_SHOW_PREFIX) {
        if (base == 2) {
            prefix[prefix_len++] = '0';
            prefix[prefix_len++] = upper ? 'B' : 'b';
        } else if (base == 8) {
            prefix[prefix_len++] = '0';
            if (flags & PF_FLAG_SHOW_OCTAL_LETTER) {
                prefix[prefix_len++] = upper ? 'O' : 'o';
            }
        } else if (base == 16) {
            prefix[prefix_len++] = '0';
            prefix[prefix_len++] = upper ? 'X' : 'x';
        }
    }
    return prefix_len;
}

int zv_print_int(const zv_print_t *print, uint32_t x, bool is_signed, unsigned base, int base_char, unsigned flags,
                 char fill, int width, int prec) {
    // An unsupported base falls back to decimal, which also keeps the division and the digit
    // lookup below within range.
    if (base != 2 && base != 8 && base != 10 && base != 16) {
        base = 10;
    }
    bool neg = is_signed && int32_t(x) < 0;
    // The subtraction is done unsigned because the most negative value has no positive counterpart
    // in int32_t. 0x80000000 maps to itself, which is the right magnitude, 2147483648.
    uint32_t mag = neg ? uint32_t(0) - x : x;

    bool upper = base_char == 'A';
    char prefix[4];
    size_t prefix_len = sign_and_base_prefix(prefix, neg, base, upper, flags);

    // With a 0 fill and right adjustment, the width becomes the minimum digit count.
    int min_len = prec > 0 ? prec : 1;
    // Zero filling is done while the digits are generated, so that grouping runs on through the
    // zeros. Once that is done, fill is changed to a blank so that print_signed does not add zeros
    // a second time.
    bool zero_width = fill == '0' && !(flags & (PF_FLAG_LEFT_ADJUST | PF_FLAG_CENTER_ADJUST));
    int zero_len = zero_width ? width - int(prefix_len) : 0;

    char sep = char(sep_of(flags));
    unsigned group = base == 10 ? 3 : 4;
    char buf[128];  // digits, separators and zero fill, built reversed
    int n = 0;
    int digits = 0;
    unsigned in_group = 0;
    const char *digit_chars = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (;;) {
        // Digits are produced while the value, the precision or the zero-filled width still needs
        // them. min_len is at least 1, so zero prints as "0". For 1234 with ',' and a zero width
        // of 8, n reaches 8 on a separator, and the digit after it makes "0,001,234".
        bool need_digit = mag != 0 || digits < min_len || n < zero_len;
        // One pass can write a separator and a digit. Stopping once n is above 125 therefore keeps
        // it at 127 or less, inside buf.
        if (!need_digit || n > int(sizeof(buf)) - 3) {
            break;
        }
        if (sep != 0 && in_group == group) {
            buf[n++] = sep;  // always followed by a digit, so a separator never leads
            in_group = 0;
        }
        buf[n++] = digit_chars[mag % base];
        mag /= base;
        ++digits;
        ++in_group;
    }
    // The digits came out lowest first, so they are put into reading order here.
    for (int i = 0; i < n / 2; ++i) {
        char t = buf[i];
        buf[i] = buf[n - 1 - i];
        buf[n - 1 - i] = t;
    }
    if (zero_width) {
        fill = ' ';  // already filled
    }
    return print_signed(print, prefix, prefix_len, buf, size_t(n), flags, fill, width);
}

int zv_print_zv_int(const zv_print_t *print, zv_obj_t x, unsigned base, int base_char, unsigned flags, char fill,
                    int width, int prec) {
    // Small ints take the machine-word path. Objects that are not ints go the same way, through
    // zv_obj_get_int, so the code below sees only big ints.
    if (!zv_obj_is_int(x) || zv_obj_is_small_int(x)) {
        zv_int_t v = zv_obj_get_int(x);
        return zv_print_int(print, uint32_t(v), true, base, base_char, flags, fill, width, prec);
    }
    if (base != 2 && base != 8 && base != 10 && base != 16) {
        base = 10;
    }
    // Digits of the magnitude (grouped), then the sign and prefix as for machine words.
    bool neg = zv_obj_int_sign(x) < 0;
    // The magnitude is formatted without its sign, so that print_signed can still place fill
    // between the sign or base prefix and the digits.
    zv_obj_t mag = neg ? zv_unary_op(ZV_UNARY_OP_NEGATIVE, x) : x;
    char stack_buf[64];
    char *buf = stack_buf;
    size_t size = sizeof(stack_buf);
    size_t len;
    // buf and size go in describing the stack buffer and may come back describing a larger one.
    // The pointer comparison after printing tells whether there is something to free.
    zv_obj_int_formatted(&buf, &size, &len, mag, int(base), nullptr, base_char == 'A' ? 'A' : 'a',
                         char(sep_of(flags)));
    char prefix[4];
    size_t prefix_len = sign_and_base_prefix(prefix, neg, base, base_char == 'A', flags);
    (void)prec;  // a big int has more digits than any precision asks for
    int n = print_signed(print, prefix, prefix_len, buf, len, flags, fill, width);
    if (buf != stack_buf) {
        m_free(buf);
    }
    return n;
}

// Digits after the point (before any exponent) in a formatted float.
static int fraction_digits(const char *text) {
    const char *dot = std::strchr(text, '.');
    if (dot == nullptr) {
        return 0;
    }
    int n = 0;
    // Counting stops at the first character that is not a digit, so "1.25e+07" gives 2.
    for (const char *p = dot + 1; *p >= '0' && *p <= '9'; ++p) {
        ++n;
    }
    return n;
}

// The significant digits and decimal exponent of |v| rounded to n digits (1..9); for
// 9 the shortest digits that read back, padded with zeros, as the narrow texts have.
static int float_digits(zv_float_t v, int n, char digits[10]) {
    char e[32];
    // The e form has one digit before the point, so n significant digits need a precision of n -
    // 1. fabs keeps a minus sign out of the text. The value must be finite, because the loop below
    // runs until it meets the 'e'.
    zv_format_float(std::fabs(v), e, 30, 'e', n == 9 ? ZV_FLOAT_REPR_PREC : n - 1, 0);
    int k = 0;
    const char *p = e;
    for (; *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9' && k < n) {
            digits[k++] = *p;
        }
    }
    digits[k] = '\0';
    // atoi accepts the sign of the exponent: the text after the 'e' in "1.5e+03" is "+03" and
    // gives 3.
    return std::atoi(p + 1);
}

// An f or e text wider than the formatting buffer: the float has at most 9
// significant digits, so what lies beyond them is zeros, written here on the heap
// instead of being cut off (or, for f, switched to exponent form).
static int print_float_wide(const zv_print_t *print, zv_float_t v, char fmt, unsigned flags, char fill, int width,
                            int prec, char sign) {
    bool fixed = (fmt | 0x20) == 'f';
    char digits[10];
    int x = float_digits(v, 9, digits);
    int sd = 9;
    // The number of significant digits that matter runs from the leading digit to the last place
    // asked for. 0.00123 with prec 4 has x = -3, so nd is 2, the digits are "12" and the output is
    // "0.0012".
    if (fixed && prec + x + 1 < 9) {
        int nd = prec + x + 1;  // significant digits that reach the last place asked for
        if (nd >= 1) {
            // x is taken again because rounding can carry into a new place. 9.99 with prec 1 has x
            // = 0 and nd = 2, and rounding to two digits gives "10" with x = 1, which prints as
            // "10.0".
            x = float_digits(v, nd, digits);
            // When the leading digit lies just below the last place, it alone decides the
            // rounding. 0.006 with prec 2 has x = -3 and nd = 0, and its '6' turns the result into
            // "0.01".
            sd = nd;
        } else if (nd == 0 && digits[0] >= '5') {
            digits[0] = '1';  // rounds up to one unit in the last place
            x = -prec;
            sd = 1;
        } else {
            // With no significant digits left, digit() returns '0' everywhere, so 0.004 with prec
            // 2 prints as "0.00".
            sd = 0;
        }
    }
    // Negative positions are the zeros between the point and the first significant digit.
    // Positions from sd on are the zeros beyond the float's precision.
    auto digit = [&](int i) { return i >= 0 && i < sd ? digits[i] : '0'; };
    bool point = prec > 0 || (flags & PF_FLAG_ALWAYS_DECIMAL);
    // The extra 16 bytes cover the sign, the leading digit, the point, a four-character exponent
    // and the percent sign. Anything new added to the text must fit in this margin.
    size_t cap = size_t(prec) + size_t(x > 0 ? x : 0) + 16;
    char *out = m_new<char>(cap);
    size_t n = 0;
    // signbit is used instead of a comparison with zero so that negative zero keeps its minus
    // sign.
    if (std::signbit(v)) {
        out[n++] = '-';
    } else if (sign != 0) {
        out[n++] = sign;
    }
    size_t prefix_len = n;
    if (fixed) {
        int int_digits = x >= 0 ? x + 1 : 0;
        if (int_digits == 0) {
            out[n++] = '0';
        }
        for (int i = 0; i < int_digits; ++i) {
            out[n++] = digit(i);
        }
        if (point) {
            out[n++] = '.';
        }
        for (int j = 0; j < prec; ++j) {
            // The first place after the point is digit x + 1 whatever the sign of x. For x = -3
            // the index starts at -2, which gives two zeros before the first significant digit.
            out[n++] = digit(x >= 0 ? x + 1 + j : j + x + 1);
        }
    } else {
        out[n++] = digit(0);
        if (point) {
            out[n++] = '.';
        }
        for (int j = 1; j <= prec; ++j) {
            out[n++] = digit(j);
        }
        out[n++] = fmt == 'E' ? 'E' : 'e';
        out[n++] = x < 0 ? '-' : '+';
        int ax = x < 0 ? -x : x;
        // The exponent has a sign and two digits, so 3 is written as "e+03".
        out[n++] = char('0' + ax / 10);
        out[n++] = char('0' + ax % 10);
    }
    if (flags & PF_FLAG_ADD_PERCENT) {
        out[n++] = '%';
    }
    int r = print_signed(print, out, prefix_len, out + prefix_len, n - prefix_len, flags, fill, width);
    m_free(out);
    return r;
}

int zv_print_float(const zv_print_t *print, double f, char fmt, unsigned flags, char fill, int width, int prec) {
    zv_float_t v = zv_float_t(f);
    if (flags & PF_FLAG_ADD_PERCENT) {
        // Scaling comes before formatting, so the precision applies to the percentage: 0.256 with
        // prec 0 prints as "26%".
        v *= 100;
    }
    char sign = 0;
    if (flags & PF_FLAG_SHOW_SIGN) {
        sign = '+';
    } else if (flags & PF_FLAG_SPACE_SIGN) {
        sign = ' ';
    }
    char buf[33];
    // '#' asks for the alternate form; repr's always-decimal only adds ".0" below
    bool alt = (flags & PF_FLAG_ALWAYS_DECIMAL) && prec != ZV_FLOAT_REPR_PREC;
    size_t len = zv_format_float(v, buf, sizeof(buf) - 3, fmt, prec, sign, alt);  // room for ".0" and "%"
    char pres = char(fmt | 0x20);
    // The short buffer is given up when the text has fewer decimals than asked for, or when an f
    // request came back in exponent form. Infinity and nan are kept out because they have no
    // digits to rebuild.
    if (std::isfinite(v) && prec >= 0 && prec != ZV_FLOAT_REPR_PREC && (pres == 'f' || pres == 'e') &&
        (fraction_digits(buf) < prec || (pres == 'f' && std::strpbrk(buf, "eE") != nullptr))) {
        return print_float_wide(print, v, fmt, flags, fill, width, prec, sign);
    }
    // The 'n' in the search set matches "inf" and "nan", which must not get a point. Text that
    // already has a point or an exponent is left alone as well.
    if ((flags & PF_FLAG_ALWAYS_DECIMAL) && std::strpbrk(buf, ".eEnN") == nullptr) {
        // repr's "2.0"; the alternate form of f keeps only the point ("2.")
        buf[len++] = '.';
        if ((fmt | 0x20) != 'f') {
            buf[len++] = '0';
        }
    }
    if (flags & PF_FLAG_ADD_PERCENT) {
        buf[len++] = '%';
    }
    // The formatted text carries its own sign, which is split off again so that a zero fill can go
    // after it.
    size_t prefix_len = (len > 0 && (buf[0] == '-' || buf[0] == '+' || buf[0] == ' ')) ? 1 : 0;
    return print_signed(print, buf, prefix_len, buf + prefix_len, len - prefix_len, flags, fill, width);
}

int zv_printf(const zv_print_t *print, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = zv_vprintf(print, fmt, ap);
    va_end(ap);
    return n;
}

// Arguments are consumed strictly in order: a '*' width first, then a '*' precision, then the
// value. The types read here must match what the caller passed, because nothing can check them.
int zv_vprintf(const zv_print_t *print, const char *fmt, va_list args) {
    int chrs = 0;
    for (;;) {
        const char *f = fmt;
        while (*f != '\0' && *f != '%') {
            ++f;
        }
        if (f > fmt) {
            print->print_strn(print->data, fmt, size_t(f - fmt));
            chrs += int(f - fmt);
            fmt = f;
        }
        if (*fmt == '\0') {
            break;
        }
        const char *directive = fmt;
        ++fmt;  // the '%'

        unsigned flags = 0;
        char fill = ' ';
        // The flags may come in any order and may repeat. A '0' is taken as a flag only here,
        // before the first width digit, so "%010d" means zero fill and a width of 10.
        for (;; ++fmt) {
            if (*fmt == '-') {
                flags |= PF_FLAG_LEFT_ADJUST;
            } else if (*fmt == '+') {
                flags |= PF_FLAG_SHOW_SIGN;
            } else if (*fmt == ' ') {
                flags |= PF_FLAG_SPACE_SIGN;
            } else if (*fmt == '0') {
                fill = '0';
            } else {
                break;
            }
        }
        if (flags & PF_FLAG_LEFT_ADJUST) {
            fill = ' ';  // '-' overrides '0': padding after the text is blank
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(args, int);
            ++fmt;
        } else {
            while (*fmt >= '0' && *fmt <= '9') {
                width = width * 10 + (*fmt++ - '0');
            }
        }
        // -1 means that no precision was given. A '.' without digits means 0, and a negative '*'
        // value is raised to 0.
        int prec = -1;
        if (*fmt == '.') {
            ++fmt;
            if (*fmt == '*') {
                prec = va_arg(args, int);
                ++fmt;
            } else {
                prec = 0;
                while (*fmt >= '0' && *fmt <= '9') {
                    prec = prec * 10 + (*fmt++ - '0');
                }
            }
            if (prec < 0) {
                prec = 0;
            }
        }
        // The 'l' does not change the type that is fetched, so "%ld" still reads an int. That
        // holds only where long and int have the same width.
        while (*fmt == 'l') {
            ++fmt;
        }
        // A format that ends in the middle of a directive stops here, and nothing of that
        // directive is printed.
        if (*fmt == '\0') {
            break;
        }
        char conv = *fmt++;
        switch (conv) {
            case '%':
                print->print_strn(print->data, "%", 1);
                chrs += 1;
                break;
            case 'b': {
                // A bool reaches a variadic function promoted to int and must be read as one. The
                // same goes for the char below.
                bool b = va_arg(args, int) != 0;
                chrs += zv_print_strn(print, b ? "true" : "false", b ? 4 : 5, flags, fill, width);
                break;
            }
            case 'c': {
                char c = char(va_arg(args, int));
                chrs += zv_print_strn(print, &c, 1, flags, fill, width);
                break;
            }
            case 'd':
                chrs += zv_print_int(print, uint32_t(va_arg(args, int)), true, 10, 'a', flags, fill, width, prec);
                break;
            case 'u':
                chrs += zv_print_int(print, va_arg(args, unsigned), false, 10, 'a', flags, fill, width, prec);
                break;
            case 'x':
            case 'X':
                chrs += zv_print_int(print, va_arg(args, unsigned), false, 16, conv == 'x' ? 'a' : 'A', flags,
                                     fill, width, prec);
                break;
            case 'p':
            case 'P': {
                // "0x" always; the case of the digits follows the letter.
                uintptr_t p = reinterpret_cast<uintptr_t>(va_arg(args, void *));
                // The digits are collected in a local sink first, so that "0x" and digits can be
                // padded as one text. The lambda captures nothing, so its position travels through
                // the data pointer. A 32-bit value has at most 8 hex digits and the precision is
                // capped at 8, so no more than 10 of the 12 bytes are used.
                struct fixed_t {
                    char *buf;
                    size_t len;
                };
                char digits[12] = {'0', 'x'};
                fixed_t acc = {digits + 2, 0};
                zv_print_t into = {&acc, [](void *d, const char *s, size_t n) {
                                       auto *a = static_cast<fixed_t *>(d);
                                       std::memcpy(a->buf + a->len, s, n);
                                       a->len += n;
                                   }};
                zv_print_int(&into, uint32_t(p), false, 16, conv == 'p' ? 'a' : 'A', 0, ' ', 0, prec > 8 ? 8 : prec);
                chrs += zv_print_strn(print, digits, acc.len + 2, flags, fill, width);
                break;
            }
            case 's': {
                const char *str = va_arg(args, const char *);
                if (str == nullptr) {
                    str = "(null)";
                }
                // With a precision, strnlen reads no further than that many bytes, so the text
                // then needs no terminator.
                size_t len = prec >= 0 ? strnlen(str, size_t(prec)) : std::strlen(str);
                chrs += zv_print_strn(print, str, len, flags, fill, width);
                break;
            }
            case 'q': {
                qstr q = va_arg(args, qstr);
                size_t len;
                const char *str = reinterpret_cast<const char *>(qstr_data(q, &len));
                // A precision can only shorten the text. The length comes from qstr_data rather
                // than from a search for a terminator.
                if (prec >= 0 && size_t(prec) < len) {
                    len = size_t(prec);
                }
                chrs += zv_print_strn(print, str, len, flags, fill, width);
                break;
            }
            case 'S': {
                zv_rom_error_text_t msg = va_arg(args, zv_rom_error_text_t);
                char buf[ZORVIN_MESSAGE_EXPAND_BUF];
                const char *str = "";
                size_t len = 0;
                // The message is expanded on the stack. A null message, or one too long for the
                // buffer, prints as empty text, though the width still applies.
                if (msg != nullptr && decompress_length(msg) <= sizeof(buf)) {
                    str = decompress(msg, buf);
                    len = std::strlen(str);
                }
                if (prec >= 0 && size_t(prec) < len) {
                    len = size_t(prec);
                }
                chrs += zv_print_strn(print, str, len, flags, fill, width);
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
                chrs += zv_print_float(print, va_arg(args, double), conv, flags, fill, width, prec);
                break;
            default: {
                // A directive the formatter does not know is a firmware bug: show it as it
                // stands instead of guessing at its argument.
                size_t n = size_t(fmt - directive);
                print->print_strn(print->data, directive, n);
                chrs += int(n);
                break;
            }
        }
    }
    return chrs;
}

void zv_str_print_quoted(const zv_print_t *print, const uint8_t *data, size_t len, bool is_bytes) {
    // Single quotes unless the text has a single quote and no double quote.
    bool has_single = std::memchr(data, '\'', len) != nullptr;
    bool has_double = std::memchr(data, '"', len) != nullptr;
    // "it's" is put in double quotes and needs no escape. Text with both kinds of quote stays in
    // single quotes and its single quotes are escaped, since only the chosen quote is escaped
    // below.
    char quote = has_single && !has_double ? '"' : '\'';
    zv_printf(print, "%c", quote);
    const uint8_t *end = data + len;
    for (const uint8_t *s = data; s < end; ++s) {
        uint8_t c = *s;
        if (c == uint8_t(quote) || c == '\\') {
            zv_printf(print, "\\%c", c);
        } else if (c >= 0x20 && c < 0x7f) {
            print->print_strn(print->data, reinterpret_cast<const char *>(s), 1);
        } else if (c == '\n') {
            zv_print_str(print, "\\n");
        } else if (c == '\r') {
            zv_print_str(print, "\\r");
        } else if (c == '\t') {
            zv_print_str(print, "\\t");
        } else if (c >= 0x80 && !is_bytes) {
            // decode one character: the few invisible ones are escaped, the rest pass through
            uint32_t cp = c;
            // The lead byte tells how many continuation bytes follow, and the mask then keeps its
            // payload bits. For 0xc3 0xa9, extra is 1 and cp goes from 0x03 to 0xe9.
            size_t extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
            cp &= extra == 3 ? 0x07 : extra == 2 ? 0x0f : 0x1f;
            const uint8_t *n = s + 1;
            // The loop also ends at the end of the data or at a byte that is not a continuation,
            // so a character that is cut short never causes a read past the text.
            for (size_t i = 0; i < extra && n < end && (*n & 0xc0) == 0x80; ++i, ++n) {
                cp = (cp << 6) | (*n & 0x3f);
            }
            if (cp <= 0xa0 || cp == 0xad) {
                zv_printf(print, "\\x%02x", unsigned(cp));
            } else if ((cp >= 0x2000 && cp <= 0x200f) || cp == 0x2028 || cp == 0x2029 || cp == 0xffff) {
                zv_printf(print, "\\u%04x", unsigned(cp));
            } else if (cp == 0x1ffff) {
                zv_printf(print, "\\U%08x", unsigned(cp));
            } else {
                // The original bytes from s up to n are sent in one call, so a sink does not
                // receive half a character.
                print->print_strn(print->data, reinterpret_cast<const char *>(s), size_t(n - s));
            }
            // n points past the character, and the loop's own increment adds the last step.
            s = n - 1;
        } else {
            // This takes the remaining control bytes, 0x7f, and for bytes objects every value from
            // 0x80 up.
            zv_printf(print, "\\x%02x", c);
        }
    }
    zv_printf(print, "%c", quote);
}

void zv_str_print_json(const zv_print_t *print, const uint8_t *data, size_t len) {
    zv_print_str(print, "\"");
    const uint8_t *end = data + len;
    for (const uint8_t *s = data; s < end; ++s) {
        uint8_t c = *s;
        if (c == '"' || c == '\\') {
            zv_printf(print, "\\%c", c);
        } else if (c >= 0x20) {
            print->print_strn(print->data, reinterpret_cast<const char *>(s), 1);
        } else if (c == '\n') {
            zv_print_str(print, "\\n");
        } else if (c == '\r') {
            zv_print_str(print, "\\r");
        } else if (c == '\t') {
            zv_print_str(print, "\\t");
        } else {
            zv_printf(print, "\\u%04x", c);
        }
    }
    zv_print_str(print, "\"");
}
