// The two formatting languages: `%` and str.format with its specifier mini-language.
#include <cstring>

#include "py/map.h"
#include "py/objstr.h"
#include "py/objint.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"
#include "py/stackctrl.h"

namespace {

// Compares the range directly, so bytes of a multi-byte character, which are negative where char
// is signed, simply give false. isdigit would need a cast to unsigned char first.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Prints into a growing buffer and hands that buffer to the new str, so there is no vstr_clear
// here. The constructor used is the one that checks for UTF-8, so text printed by an object's own
// code can raise UnicodeError.
zv_obj_t obj_to_text(zv_obj_t o, zv_print_kind_t kind) {
    vstr_t v;
    zv_print_t p;
    vstr_init_print(&v, 16, &p);
    zv_obj_print_helper(&p, o, kind);
    return zv_obj_new_str_from_vstr(&v);
}

// Print text padded to width counted in characters (fill may be multi-byte).
void print_padded(const zv_print_t *print, const byte *d, size_t len, bool is_text, char align, const char *fill,
                  size_t fill_len, int width) {
    // Text is measured in characters and other data in bytes, so a two-byte letter takes up one
    // column. A width of -1 (not given) or one below the length gives no padding, and nothing is
    // cut.
    int n = int(is_text ? utf8_charlen(d, len) : len);
    int pad = width > n ? width - n : 0;
    // An odd remainder goes to the right when centred: with pad 5, left is 2 and right is 3. Left
    // alignment leaves left at 0 and puts the whole pad on the right.
    int left = align == '>' ? pad : align == '^' ? pad / 2 : 0;
    int right = pad - left;
    for (int i = 0; i < left; ++i) {
        print->print_strn(print->data, fill, fill_len);
    }
    print->print_strn(print->data, reinterpret_cast<const char *>(d), len);
    for (int i = 0; i < right; ++i) {
        print->print_strn(print->data, fill, fill_len);
    }
}

// Characters of text that fit prec (negative: all), as a byte count.
size_t cut_to_chars(const byte *d, size_t len, int prec, bool is_text) {
    if (prec < 0) {
        return len;
    }
    if (!is_text) {
        return size_t(prec) < len ? size_t(prec) : len;
    }
    // Steps over whole characters so that a multi-byte one is not split. For "naïve" with prec 3
    // the result is 4 bytes, because the third character takes two. Text shorter than prec stops
    // the loop at its end.
    const byte *p = d;
    for (int i = 0; i < prec && p < d + len; ++i) {
        p = utf8_next_char(p);
    }
    return size_t(p - d);
}

bool is_int_like(zv_obj_t o) { return zv_obj_is_int(o) || zv_obj_is_bool(o); }

// Integer printing where the value may be a bool (printed as its number).
void print_int(const zv_print_t *print, zv_obj_t v, unsigned base, int base_char, unsigned flags, char fill,
               int width, int prec) {
    // True and False are swapped for the small ints 1 and 0 here, so the integer printer is handed
    // a real int and "%d" of True gives 1.
    if (zv_obj_is_bool(v)) {
        v = zv_obj_new_small_int(v == zv_const_true ? 1 : 0);
    }
    zv_print_zv_int(print, v, base, base_char, flags, fill, width, prec);
}

// --- the format specifier ---------------------------------------------------------------------

struct spec_t {
    // Room for one UTF-8 character of up to four bytes. There is no terminating zero, so it must
    // be used together with fill_len.
    char fill[4];
    size_t fill_len;
    // Tells an explicit space fill from the default one. The zero flag replaces the fill just when
    // this is false.
    bool fill_given;
    char align;  // 0 when not given
    char sign;
    bool alt;
    bool zero;
    // -1 when not given; print_padded then adds nothing.
    int width;
    // The grouping character itself, ',' or '_', or 0 for none.
    char sep;
    // -1 when not given, which differs from 0: ".0f" asks for no decimals, while a missing
    // precision leaves the choice to the formatting code.
    int prec;
    char type;
};

// Reads the parts in their fixed order, each one optional, and moves s past what it accepts. A
// part out of place is therefore left over and caught by the final check against end. Every field
// is set first, so the caller may pass an uninitialised struct.
void parse_spec(const char *s, size_t len, spec_t *sp) {
    sp->fill[0] = ' ';
    sp->fill_len = 1;
    sp->fill_given = false;
    sp->align = 0;
    sp->sign = 0;
    sp->alt = false;
    sp->zero = false;
    sp->width = -1;
    sp->sep = 0;
    sp->prec = -1;
    sp->type = 0;
    const char *end = s + len;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '=' || c == '^'; };
    if (s < end) {
        const byte *b = reinterpret_cast<const byte *>(s);
        // The fill may be any character, even an alignment sign, so the second position is tested
        // before the first. In "<<5" the first '<' is the fill and the second the alignment; in
        // "<5" the second character is no alignment sign, so '<' itself is the alignment.
        size_t cl = size_t(utf8_next_char(b) - b);
        if (s + cl < end && is_align(s[cl])) {
            std::memcpy(sp->fill, s, cl);
            sp->fill_len = cl;
            sp->fill_given = true;
            sp->align = s[cl];
            s += cl + 1;
        } else if (is_align(*s)) {
            sp->align = *s++;
        }
    }
    if (s < end && (*s == '+' || *s == '-' || *s == ' ')) {
        sp->sign = *s++;
    }
    if (s < end && *s == '#') {
        sp->alt = true;
        ++s;
    }
    // Taken before the width, so "08" gives zero = true and width 8, while "10" starts with '1'
    // and stays a plain width of 10. A lone "0" sets the flag and leaves width at -1.
    if (s < end && *s == '0') {
        sp->zero = true;
        ++s;
    }
    if (s < end && is_digit(*s)) {
        sp->width = 0;
        while (s < end && is_digit(*s)) {
            sp->width = sp->width * 10 + (*s++ - '0');
        }
    }
    if (s < end && (*s == ',' || *s == '_')) {
        sp->sep = *s++;
    }
    if (s < end && *s == '.') {
        ++s;
        // A point must be followed by a digit here, unlike in % formatting, where a bare point
        // means precision 0.
        if (s >= end || !is_digit(*s)) {
            zv_raise_ValueError(ZV_ERROR_TEXT("Format specifier missing precision"));
        }
        sp->prec = 0;
        while (s < end && is_digit(*s)) {
            sp->prec = sp->prec * 10 + (*s++ - '0');
        }
    }
    if (s < end && std::strchr("bcdeEfFgGnosxX%", *s) != nullptr) {
        sp->type = *s++;
    }
    // Anything not consumed is an error, such as a second type letter or a sign after the width.
    if (s != end) {
        zv_raise_ValueError(ZV_ERROR_TEXT("Invalid format specifier"));
    }
}

[[noreturn]] void raise_unknown_code(char type, zv_obj_t value) {
    zv_raise_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("Unknown format code '%c' for object of type '%s'"),
        type, zv_obj_get_type_str(value));
}

unsigned number_flags(const spec_t &sp) {
    unsigned flags = 0;
    // '-' sets no flag, since showing a sign just for negative numbers is what the printers do
    // without one.
    if (sp.sign == '+') {
        flags |= PF_FLAG_SHOW_SIGN;
    } else if (sp.sign == ' ') {
        flags |= PF_FLAG_SPACE_SIGN;
    }
    if (sp.alt) {
        flags |= PF_FLAG_SHOW_PREFIX | PF_FLAG_SHOW_OCTAL_LETTER;
    }
    if (sp.sep != 0) {
        // The separator character itself is stored in the upper bits of the flags, from
        // PF_FLAG_SEP_POS on, and so travels with them to the number printer.
        flags |= unsigned(sp.sep) << PF_FLAG_SEP_POS;
    }
    return flags;
}

// A number printed to a buffer, then placed with the alignment and a possibly
// multi-byte fill; the digits code handles '0' and '=' itself.
template <typename F> void emit_number(const zv_print_t *print, const spec_t &sp, F &&fmt) {
    // Numbers go to the right by default, whereas text goes to the left. The template calls fmt
    // once before it returns, so the lambdas passed in may capture locals by reference.
    char align = sp.align != 0 ? sp.align : '>';
    char fill = sp.fill[0];
    // a leading 0 fills with zeros unless a fill is given, after the sign unless aligned
    if (sp.zero && !sp.fill_given) {
        // For "06d" and -42 the fill becomes '0' and the alignment '=', giving "-00042". With
        // "<06d" the fill is still '0' but the given '<' is kept, so the zeros follow the digits.
        fill = '0';
        if (sp.align == 0) {
            align = '=';
        }
    }
    unsigned adj = align == '<' ? unsigned(PF_FLAG_LEFT_ADJUST) : align == '^' ? unsigned(PF_FLAG_CENTER_ADJUST) : 0u;
    if (align == '=') {
        adj = PF_FLAG_PAD_AFTER_SIGN;
    }
    // The number printers take a single char as fill, so a one-byte fill lets them pad directly,
    // with the alignment passed as flag bits.
    if (sp.fill_len == 1) {
        fmt(print, adj, fill, sp.width);
        return;
    }
    // A longer fill can't be passed as a char. The number is printed to a buffer with no width and
    // print_padded then adds the fill as a whole character, measuring the width in characters.
    vstr_t v;
    zv_print_t p;
    vstr_init_print(&v, 16, &p);
    fmt(&p, 0u, ' ', 0);
    print_padded(print, reinterpret_cast<const byte *>(v.buf), v.len, true, align == '=' ? '>' : align, sp.fill,
        sp.fill_len, sp.width);
    vstr_clear(&v);
}

// A float with its integer digits grouped: printed plain, the separators put in, then
// padded (a zero fill after the sign continues the grouping).
void print_grouped_text(const zv_print_t *print, const spec_t &sp, vstr_t &v) {
    unsigned sep_bits = unsigned(sp.sep) << PF_FLAG_SEP_POS;
    // The sign is kept apart from the digits, both so that it does not count in the groups and so
    // that padding can go between it and the number.
    size_t sign = v.len > 0 && (v.buf[0] == '-' || v.buf[0] == '+' || v.buf[0] == ' ') ? 1 : 0;
    size_t digits = sign;
    // Stops at the point, the exponent or a letter. For "inf" and "nan" no digits are found, so no
    // separator goes in and the text is copied as it stands.
    while (digits < v.len && is_digit(v.buf[digits])) {
        ++digits;
    }
    vstr_t g;
    vstr_init(&g, v.len + v.len / 3 + 2);
    size_t n = digits - sign;
    for (size_t i = 0; i < n; ++i) {
        // A separator goes before each digit that has a multiple of three digits left, counting
        // itself. For "-1234567.5", n is 7, so separators go in at i = 1 and i = 4, giving
        // "1,234,567"; the ".5" is appended afterwards.
        if (i > 0 && (n - i) % 3 == 0) {
            vstr_add_byte(&g, byte(sp.sep));
        }
        vstr_add_byte(&g, byte(v.buf[sign + i]));
    }
    vstr_add_strn(&g, v.buf + digits, v.len - digits);
    char align = sp.align != 0 ? sp.align : '>';
    char fill = sp.fill[0];
    if (sp.zero && !sp.fill_given) {
        fill = '0';
        if (sp.align == 0) {
            align = '=';
        }
    }
    int width = sp.width;
    if (align == '=') {
        // g holds no sign, so the sign is written first and its column taken off the width.
        // Otherwise negative numbers would come out one column too wide.
        if (sign) {
            print->print_strn(print->data, v.buf, 1);
            --width;
        }
        if (sp.fill_len == 1) {
            zv_print_strn(print, g.buf, g.len, sep_bits, fill, width);
        } else {
            print_padded(print, reinterpret_cast<const byte *>(g.buf), g.len, true, '>', sp.fill, sp.fill_len, width);
        }
    } else {
        vstr_t all;
        vstr_init(&all, g.len + 2);
        vstr_add_strn(&all, v.buf, sign);
        vstr_add_strn(&all, g.buf, g.len);
        // The local fill may have been changed to '0' while sp.fill still holds the default space,
        // so a one-byte fill is taken from the local and a longer one from sp.fill.
        print_padded(print, reinterpret_cast<const byte *>(all.buf), all.len, true, align, sp.fill_len == 1 ? &fill : sp.fill,
            sp.fill_len, width);
        vstr_clear(&all);
    }
    vstr_clear(&g);
    // The caller's buffer is released here, which is why the callers return straight after this
    // function without clearing it themselves. It must not be used after the call.
    vstr_clear(&v);
}

void format_float(const zv_print_t *print, zv_obj_t value, const spec_t &sp, double f, char type) {
    // '#' asks for a base prefix on integers, but on floats it means keeping the decimal point.
    // The integer bits are therefore removed and replaced by PF_FLAG_ALWAYS_DECIMAL.
    unsigned flags = number_flags(sp) & ~unsigned(PF_FLAG_SHOW_PREFIX | PF_FLAG_SHOW_OCTAL_LETTER);
    if (sp.alt) {
        flags |= PF_FLAG_ALWAYS_DECIMAL;
    }
    int prec = sp.prec;
    // With neither type nor precision the value is shown as str() gives it, so format(1.0, "6")
    // pads "1.0". Once a precision is given, the 'g' rules below apply instead.
    if (type == 0 && prec < 0) {
        // the plain text, padded
        zv_obj_t t = obj_to_text(value, PRINT_STR);
        size_t len;
        const byte *d = zv_obj_str_get_data(t, &len);
        if (sp.sep != 0) {
            vstr_t v;
            vstr_init(&v, len + 2);
            // The plain text carries a sign only when it is negative, so a requested '+' or space
            // has to be put in front by hand. It must be there before grouping, because
            // print_grouped_text looks for it in the first byte.
            if (d[0] != '-' && (flags & (PF_FLAG_SHOW_SIGN | PF_FLAG_SPACE_SIGN))) {
                vstr_add_byte(&v, (flags & PF_FLAG_SHOW_SIGN) ? '+' : ' ');
            }
            vstr_add_strn(&v, reinterpret_cast<const char *>(d), len);
            print_grouped_text(print, sp, v);
            return;
        }
        emit_number(print, sp, [&](const zv_print_t *p, unsigned adj, char fill, int width) {
            unsigned fl = flags | adj;
            // Text that already starts with '-', or needs no sign, is printed as it is. Otherwise
            // a signed copy is built first, so that the sign counts towards the width and padding
            // after the sign can find it.
            if (d[0] == '-' || !(fl & (PF_FLAG_SHOW_SIGN | PF_FLAG_SPACE_SIGN))) {
                zv_print_strn(p, reinterpret_cast<const char *>(d), len, fl, fill, width);
            } else {
                char sign[2] = {char((fl & PF_FLAG_SHOW_SIGN) ? '+' : ' '), 0};
                vstr_t v;
                zv_print_t vp;
                vstr_init_print(&v, len + 2, &vp);
                vstr_add_str(&v, sign);
                vstr_add_strn(&v, reinterpret_cast<const char *>(d), len);
                zv_print_strn(p, v.buf, v.len, fl, fill, width);
                vstr_clear(&v);
            }
        });
        return;
    }
    if (type == 0 || type == 'n') {
        type = 'g';
    }
    if (type == '%') {
        flags |= PF_FLAG_ADD_PERCENT;
        type = 'f';
    }
    if (sp.sep != 0) {
        vstr_t v;
        zv_print_t vp;
        vstr_init_print(&v, 32, &vp);
        // Printed with no width and with the separator bits masked off, since print_grouped_text
        // puts in both the separators and the padding. The sign flags lie below those bits and are
        // kept.
        zv_print_float(&vp, f, type, flags & ((1u << PF_FLAG_SEP_POS) - 1), ' ', 0, prec);
        print_grouped_text(print, sp, v);
        return;
    }
    emit_number(print, sp, [&](const zv_print_t *p, unsigned adj, char fill, int width) {
        zv_print_float(p, f, type, flags | adj, fill, width, prec);
    });
}

// Picks the rules by the type of the value: int and bool, then float, then str, and TypeError for
// the rest. Each branch checks that the type letter belongs to it before printing.
void format_with_spec(const zv_print_t *print, zv_obj_t value, const spec_t &sp) {
    if (is_int_like(value)) {
        char type = sp.type;
        unsigned base = 10;
        int base_char = 'a';
        switch (type) {
            case 0: case 'd': case 'n': break;
            case 'b': base = 2; break;
            case 'o': base = 8; break;
            case 'x': base = 16; break;
            // base_char sets the case of the digits above 9, so 255 gives "ff" with 'x' and "FF"
            // with 'X'.
            case 'X': base = 16; base_char = 'A'; break;
            case 'c': {
                if (sp.sign != 0) {
                    zv_raise_ValueError(ZV_ERROR_TEXT("Sign not allowed with integer format specifier 'c'"));
                }
                zv_int_t c = zv_obj_get_int(value);
                // The bound is the highest Unicode code point. The test comes before the cast to
                // uint32_t, which would turn a negative value into a large one.
                if (c < 0 || c > 0x10ffff) {
                    zv_raise_OverflowError_varg(ZV_ERROR_TEXT("%%c arg not in range(0x110000)"));
                }
                vstr_t v;
                vstr_init(&v, 8);
                vstr_add_char(&v, uint32_t(c));
                // The result is a character, so it goes to the left by default like text, not to
                // the right like a number.
                print_padded(print, reinterpret_cast<const byte *>(v.buf), v.len, true,
                    sp.align != 0 ? sp.align : '<', sp.fill, sp.fill_len, sp.width);
                vstr_clear(&v);
                return;
            }
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case '%':
                // An int with a float code is converted and printed by the float rules. This
                // returns before the precision check below, so ".2f" works on an int while ".2d"
                // is refused.
                format_float(print, value, sp, double(zv_obj_get_int(value)), type);
                return;
            default:
                raise_unknown_code(type, value);
        }
        if (sp.prec >= 0) {
            zv_raise_ValueError(ZV_ERROR_TEXT("Precision not allowed in integer format specifier"));
        }
        unsigned flags = number_flags(sp);
        emit_number(print, sp, [&](const zv_print_t *p, unsigned adj, char fill, int width) {
            print_int(p, value, base, base_char, flags | adj, fill, width, 0);
        });
        return;
    }
    if (zv_obj_is_float(value)) {
        char type = sp.type;
        if (type != 0 && std::strchr("eEfFgGn%", type) == nullptr) {
            raise_unknown_code(type, value);
        }
        format_float(print, value, sp, double(zv_obj_float_get(value)), type);
        return;
    }
    if (zv_obj_is_str(value)) {
        if (sp.type != 0 && sp.type != 's') {
            raise_unknown_code(sp.type, value);
        }
        if (sp.align == '=') {
            zv_raise_ValueError(ZV_ERROR_TEXT("'=' alignment not allowed in string format specifier"));
        }
        if (sp.sign != 0) {
            zv_raise_ValueError(ZV_ERROR_TEXT("Sign not allowed in string format specifier"));
        }
        if (sp.alt) {
            zv_raise_ValueError(ZV_ERROR_TEXT("Alternate form (#) not allowed in string format specifier"));
        }
        size_t len;
        const byte *d = zv_obj_str_get_data(value, &len);
        // The text is cut before it is padded, so the width applies to what is left: "5.2" on
        // "abc" gives "ab" and three spaces.
        len = cut_to_chars(d, len, sp.prec, true);
        char align = sp.align != 0 ? sp.align : '<';
        const char *fill = sp.fill;
        size_t fill_len = sp.fill_len;
        // Zeros are allowed as fill for text but do not change the alignment: "05" on "ab" gives
        // "ab000".
        if (sp.zero && !sp.fill_given) {
            fill = "0";
            fill_len = 1;
        }
        print_padded(print, d, len, true, align, fill, fill_len, sp.width);
        return;
    }
    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("unsupported format string passed to %s.__format__"),
        zv_obj_get_type_str(value));
}

}  // namespace

void zv_obj_format_value(const zv_print_t *print, zv_obj_t value, const char *spec, size_t spec_len) {
    // These types skip the method lookup and use the formatter here directly.
    bool builtin = is_int_like(value) || zv_obj_is_float(value) || zv_obj_is_str(value);
    // An empty spec prints the value as str() does, so a bool gives "True". With a spec such as
    // "d" the same bool goes through print_int and gives "1".
    if (spec_len == 0 && builtin) {
        zv_obj_print_helper(print, value, PRINT_STR);
        return;
    }
    if (!builtin) {
        // user types may define __format__
        zv_obj_t dest[3];
        zv_load_method_maybe(value, ZV_QSTR___format__, dest);
        if (dest[0] != ZV_OBJ_NULL) {
            // The lookup fills the first two slots with the method and its object, which leaves
            // the third for the single argument, the spec as a str.
            dest[2] = zv_obj_new_str(spec, spec_len);
            zv_obj_t r = zv_call_method_n_kw(1, 0, dest);
            if (!zv_obj_is_str(r)) {
                zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("__format__ must return a str, not %s"),
                    zv_obj_get_type_str(r));
            }
            zv_obj_print_helper(print, r, PRINT_STR);
            return;
        }
        // With no __format__ an empty spec falls back to str(). A spec with content goes on to be
        // parsed and ends in the TypeError of format_with_spec, or in ValueError first if it is
        // malformed.
        if (spec_len == 0) {
            zv_obj_print_helper(print, value, PRINT_STR);
            return;
        }
    }
    spec_t sp;
    parse_spec(spec, spec_len, &sp);
    format_with_spec(print, value, sp);
}

// --- str.format ----------------------------------------------------------------------------------

namespace {

struct format_state_t {
    size_t n_args;
    const zv_obj_t *args;  // positional arguments (after the format string)
    zv_map_t *kwargs;
    // Starts at 0. Nested fields use the same state, so their automatic numbers carry on from
    // those of the outer fields.
    int arg_i;  // next automatic index; -1 once manual numbering was used
};

// Resolves a field name such as "0.name[key]": the part before the first '.' or '[' picks an
// argument, and the remaining parts are applied to it from left to right.
zv_obj_t lookup_field(format_state_t *st, const char *name, size_t len) {
    // the first part: empty, a number or a keyword
    size_t k = 0;
    while (k < len && name[k] != '.' && name[k] != '[') {
        ++k;
    }
    zv_obj_t obj;
    if (k == 0) {
        // Once a numbered field has set arg_i to -1, an empty one is refused, so "{0}{}" raises.
        // Keyword fields leave arg_i alone and mix with either style.
        if (st->arg_i < 0) {
            zv_raise_ValueError(ZV_ERROR_TEXT("cannot switch from manual to automatic field numbering"));
        }
        if (size_t(st->arg_i) >= st->n_args) {
            zv_raise_msg_varg(&zv_type_IndexError, ZV_ERROR_TEXT("Replacement index %d out of range for positional args tuple"),
                st->arg_i);
        }
        obj = st->args[st->arg_i++];
    } else if (is_digit(name[0])) {
        size_t idx = 0;
        for (size_t i = 0; i < k; ++i) {
            if (!is_digit(name[i])) {
                zv_raise_ValueError(ZV_ERROR_TEXT("invalid field name"));
            }
            idx = idx * 10 + size_t(name[i] - '0');
            // Checked after each digit, so idx can't overflow however long the number is, and it
            // fits the int cast in the error message below.
            if (idx > 0xffffff) {
                zv_raise_ValueError(ZV_ERROR_TEXT("Too many decimal digits in format string"));
            }
        }
        // A value above 0 means an automatic field has already been used, as in "{}{0}". At 0 or
        // -1 numbered fields are allowed.
        if (st->arg_i > 0) {
            zv_raise_ValueError(ZV_ERROR_TEXT("cannot switch from automatic to manual field numbering"));
        }
        st->arg_i = -1;
        if (idx >= st->n_args) {
            zv_raise_msg_varg(&zv_type_IndexError, ZV_ERROR_TEXT("Replacement index %d out of range for positional args tuple"),
                int(idx));
        }
        obj = st->args[idx];
    } else {
        zv_obj_t key = zv_obj_new_str(name, k);
        zv_map_elem_t *e = st->kwargs == nullptr ? nullptr : zv_map_lookup(st->kwargs, key, ZV_MAP_LOOKUP);
        if (e == nullptr) {
            zv_raise_type_arg(&zv_type_KeyError, key);
        }
        obj = e->value;
    }
    // then .attr and [key] parts
    while (k < len) {
        if (name[k] == '.') {
            size_t s = ++k;
            while (k < len && name[k] != '.' && name[k] != '[') {
                ++k;
            }
            if (k == s) {
                zv_raise_ValueError(ZV_ERROR_TEXT("Empty attribute in format string"));
            }
            obj = zv_load_attr(obj, qstr_from_strn(name + s, k - s));
        } else {
            size_t s = ++k;
            while (k < len && name[k] != ']') {
                ++k;
            }
            if (k >= len) {
                zv_raise_ValueError(ZV_ERROR_TEXT("Missing ']' in format string"));
            }
            if (k == s) {
                zv_raise_ValueError(ZV_ERROR_TEXT("Empty attribute in format string"));
            }
            // A key made up of digits becomes an int and anything else a str without quotes: "[2]"
            // indexes with 2, while "[-1]" looks up the text "-1" because of the minus sign.
            bool numeric = true;
            zv_int_t idx = 0;
            for (size_t i = s; i < k; ++i) {
                if (!is_digit(name[i]) || idx > 0xffffff) {
                    numeric = false;
                    break;
                }
                idx = idx * 10 + (name[i] - '0');
            }
            zv_obj_t key = numeric ? zv_obj_new_small_int(idx) : zv_obj_new_str(name + s, k - s);
            obj = zv_obj_subscr(obj, key, ZV_OBJ_SENTINEL);
            ++k;
            if (k < len && name[k] != '.' && name[k] != '[') {
                zv_raise_ValueError(ZV_ERROR_TEXT("Only '.' or '[' may follow ']' in format field specifier"));
            }
        }
    }
    return obj;
}

// Declared ahead because the two functions call each other: format_text hands each field to
// format_field, which calls back to format_text for fields inside the specifier.
void format_text(const zv_print_t *print, format_state_t *st, const char *s, size_t len);

void format_field(const zv_print_t *print, format_state_t *st, const char *f, size_t len) {
    // name ends at '!' or ':' outside brackets
    size_t k = 0;
    // A '!' or ':' inside brackets belongs to the key, so "d[a:b]" looks up "a:b" and does not
    // start a specifier.
    bool in_bracket = false;
    while (k < len) {
        char c = f[k];
        if (c == '[') {
            in_bracket = true;
        } else if (c == ']') {
            in_bracket = false;
        } else if (!in_bracket && (c == '!' || c == ':')) {
            break;
        }
        ++k;
    }
    // The argument is fetched before the specifier is expanded, so the outer field takes its
    // automatic number first: in "{:{}}" the value is argument 0 and the width argument 1.
    zv_obj_t obj = lookup_field(st, f, k);
    if (k < len && f[k] == '!') {
        if (k + 1 >= len) {
            zv_raise_ValueError(ZV_ERROR_TEXT("end of string while looking for conversion specifier"));
        }
        // After a conversion the value is a str, so the specifier is applied by the text rules:
        // "{!r:5}" pads the repr of 7 to the right with spaces, where "{:5}" would pad the number
        // on the left.
        char conv = f[k + 1];
        if (conv == 'r') {
            obj = obj_to_text(obj, PRINT_REPR);
        } else if (conv == 's') {
            obj = obj_to_text(obj, PRINT_STR);
        } else if (conv == 'a') {
            obj = zv_obj_ascii_repr(obj);
        } else {
            zv_raise_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("Unknown conversion specifier %c"), conv);
        }
        k += 2;
        if (k < len && f[k] != ':') {
            zv_raise_ValueError(ZV_ERROR_TEXT("expected ':' after conversion specifier"));
        }
    }
    const char *spec = "";
    size_t spec_len = 0;
    vstr_t sv;
    // A null buffer marks the vstr as unused, so the cleanup at the end clears it just when nested
    // fields have filled it.
    sv.buf = nullptr;
    if (k < len) {
        spec = f + k + 1;
        spec_len = len - k - 1;
        if (std::memchr(spec, '{', spec_len) != nullptr) {
            // nested fields are formatted first
            zv_cstack_check();
            zv_print_t sp;
            vstr_init_print(&sv, 16, &sp);
            format_text(&sp, st, spec, spec_len);
            // spec now points into the buffer of sv, so sv has to stay alive until
            // zv_obj_format_value has returned.
            spec = sv.buf;
            spec_len = sv.len;
        }
    }
    zv_obj_format_value(print, obj, spec, spec_len);
    if (sv.buf != nullptr) {
        vstr_clear(&sv);
    }
}

void format_text(const zv_print_t *print, format_state_t *st, const char *s, size_t len) {
    const char *end = s + len;
    while (s < end) {
        const char *lit = s;
        // Runs up to the next brace and writes the plain text in one piece. A doubled brace then
        // prints a single one.
        while (s < end && *s != '{' && *s != '}') {
            ++s;
        }
        if (s > lit) {
            print->print_strn(print->data, lit, size_t(s - lit));
        }
        if (s >= end) {
            break;
        }
        if (*s == '}') {
            if (s + 1 < end && s[1] == '}') {
                print->print_strn(print->data, "}", 1);
                s += 2;
                continue;
            }
            zv_raise_ValueError(ZV_ERROR_TEXT("Single '}' encountered in format string"));
        }
        if (s + 1 < end && s[1] == '{') {
            print->print_strn(print->data, "{", 1);
            s += 2;
            continue;
        }
        // find the matching '}', counting nested braces in the specifier
        const char *f = ++s;
        // For "{:{}}" the inner '{' raises depth to 2 and the first '}' brings it back to 1, so
        // the field ends at the second one and format_field receives ":{}".
        int depth = 1;
        while (s < end) {
            if (*s == '{') {
                ++depth;
            } else if (*s == '}') {
                if (--depth == 0) {
                    break;
                }
            }
            ++s;
        }
        if (s >= end) {
            zv_raise_ValueError(ZV_ERROR_TEXT("Single '{' encountered in format string"));
        }
        // The field is passed without its outer braces, and s then steps over the closing one.
        format_field(print, st, f, size_t(s - f));
        ++s;
    }
}

}  // namespace

zv_obj_t zv_obj_str_format(size_t n_args, const zv_obj_t *args, zv_map_t *kwargs) {
    const char *fmt = zv_obj_str_get_str(args[0]);
    size_t len;
    zv_obj_str_get_data(args[0], &len);
    // args[0] is the format string itself, so field 0 is args[1] and the count is one less.
    format_state_t st = {n_args - 1, args + 1, kwargs, 0};
    vstr_t v;
    zv_print_t p;
    vstr_init_print(&v, len + 16, &p);
    format_text(&p, &st, fmt, len);
    // The buffer is handed over without a second UTF-8 check: the literal pieces come from a str,
    // are split just at ASCII braces, and the values are written as text.
    return zv_obj_new_str_from_utf8_vstr(&v);
}

// --- % formatting ---------------------------------------------------------------------------

zv_obj_t zv_str_modulo_format(zv_obj_t fmt_obj, zv_obj_t arg) {
    bool is_bytes = !zv_obj_is_str(fmt_obj);
    size_t len;
    const char *fmt = reinterpret_cast<const char *>(zv_obj_str_get_data(fmt_obj, &len));
    const char *end = fmt + len;
    size_t n_args = 1;
    const zv_obj_t *args = &arg;
    zv_obj_t dict = ZV_OBJ_NULL;
    // A tuple is spread over the conversions. Any other object is one argument, so "%s" % [1, 2]
    // prints the whole list.
    if (zv_obj_is_exact_type(arg, &zv_type_tuple)) {
        n_args = zv_obj_to_ptr<zv_obj_tuple_t>(arg)->len;
        args = zv_obj_to_ptr<zv_obj_tuple_t>(arg)->items;
    } else if (zv_obj_is_type(arg, &zv_type_dict)) {
        dict = arg;
    }
    size_t arg_i = 0;
    // Hands out arguments in order, for the values as well as for each '*' width or precision. A
    // dict counts as one argument, so "%s" with a dict prints all of it.
    auto next_arg = [&]() -> zv_obj_t {
        if (dict != ZV_OBJ_NULL && arg_i == 0 && n_args == 1) {
            ++arg_i;
            return arg;
        }
        if (arg_i >= n_args) {
            zv_raise_TypeError(ZV_ERROR_TEXT("not enough arguments for format string"));
        }
        return args[arg_i++];
    };
    vstr_t v;
    zv_print_t p;
    vstr_init_print(&v, len + 16, &p);
    const zv_print_t *print = &p;
    bool used_key = false;
    for (const char *s = fmt; s < end;) {
        const char *lit = s;
        while (s < end && *s != '%') {
            ++s;
        }
        if (s > lit) {
            vstr_add_strn(&v, lit, size_t(s - lit));
        }
        if (s >= end) {
            break;
        }
        const char *start = s++;
        if (s >= end) {
            zv_raise_ValueError(ZV_ERROR_TEXT("incomplete format"));
        }
        if (*s == '%') {
            vstr_add_byte(&v, '%');
            ++s;
            continue;
        }
        zv_obj_t value = ZV_OBJ_NULL;
        if (*s == '(') {
            if (dict == ZV_OBJ_NULL) {
                zv_raise_TypeError(ZV_ERROR_TEXT("format requires a mapping"));
            }
            const char *key = ++s;
            // Parentheses inside a key are counted, so "%(a(b))s" looks up "a(b)".
            int depth = 1;
            while (s < end) {
                if (*s == '(') {
                    ++depth;
                } else if (*s == ')' && --depth == 0) {
                    break;
                }
                ++s;
            }
            if (s >= end) {
                zv_raise_ValueError(ZV_ERROR_TEXT("incomplete format key"));
            }
            // The key has the type of the format, so a bytes format looks up bytes keys and a str
            // format str keys.
            zv_obj_t k = is_bytes ? zv_obj_new_bytes(reinterpret_cast<const byte *>(key), size_t(s - key))
                                  : zv_obj_new_str_via_qstr(key, size_t(s - key));
            // With the value set here, the conversion takes no positional argument later on.
            value = zv_obj_subscr(dict, k, ZV_OBJ_SENTINEL);
            used_key = true;
            ++s;
        }
        unsigned flags = 0;
        char fill = ' ';
        // Flags may come in any order and be repeated. A '0' at this point is a flag and not part
        // of the width, so "%05d" gives zero fill and width 5.
        for (; s < end; ++s) {
            if (*s == '-') {
                flags |= PF_FLAG_LEFT_ADJUST;
            } else if (*s == '+') {
                flags |= PF_FLAG_SHOW_SIGN;
            } else if (*s == ' ') {
                flags |= PF_FLAG_SPACE_SIGN;
            } else if (*s == '#') {
                flags |= PF_FLAG_SHOW_PREFIX;
            } else if (*s == '0') {
                flags |= PF_FLAG_PAD_AFTER_SIGN;
                fill = '0';
            } else {
                break;
            }
        }
        int width = 0;
        if (s < end && *s == '*') {
            width = int(zv_obj_get_int(next_arg()));
            // A negative '*' width means left alignment: "%*d" % (-5, 3) gives "3" followed by
            // four spaces.
            if (width < 0) {
                flags |= PF_FLAG_LEFT_ADJUST;
                width = -width;
            }
            ++s;
        } else {
            while (s < end && is_digit(*s)) {
                width = width * 10 + (*s++ - '0');
            }
        }
        // -1 means no precision, while a point without digits gives 0, so "%.f" prints no
        // decimals.
        int prec = -1;
        if (s < end && *s == '.') {
            ++s;
            prec = 0;
            if (s < end && *s == '*') {
                prec = int(zv_obj_get_int(next_arg()));
                ++s;
            } else {
                while (s < end && is_digit(*s)) {
                    prec = prec * 10 + (*s++ - '0');
                }
            }
        }
        if (s >= end) {
            zv_raise_ValueError(ZV_ERROR_TEXT("incomplete format"));
        }
        // Done after the width has been read, because a negative '*' width can also set the left
        // flag. Done earlier, it would leave the zero fill in place for that case.
        if (flags & PF_FLAG_LEFT_ADJUST) {
            fill = ' ';  // '-' overrides '0'
            flags &= ~unsigned(PF_FLAG_PAD_AFTER_SIGN);
        }
        char conv = *s++;
        // Fetched after the '*' operands, which come first in the tuple: "%*.*f" takes the width,
        // then the precision, then the number.
        if (value == ZV_OBJ_NULL) {
            value = next_arg();
        }
        switch (conv) {
            case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': {
                // %d, %i and %u take any real number (truncated, any size); %o and %x
                // integers alone.
                bool decimal = conv == 'd' || conv == 'i' || conv == 'u';
                if (is_int_like(value)) {
                    // as it is
                } else if (zv_obj_is_float(value)) {
                    if (!decimal) {
                        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("%%%c format: an integer is required, not %s"),
                            conv, zv_obj_get_type_str(value));
                    }
                    value = zv_obj_new_int_from_float(zv_obj_float_get(value));
                } else {
                    // The index conversion is tried first for all these codes. Just the decimal
                    // ones then fall back to __int__, so an object having __int__ alone works with
                    // %d but not with %x. Text and bytes are kept out of the fallback.
                    zv_obj_t n = zv_obj_index_maybe(value);
                    if (n == ZV_OBJ_NULL && decimal) {
                        const zv_obj_type_t *t = zv_obj_get_type(value);
                        if (ZV_OBJ_TYPE_HAS_SLOT(t, unary_op) && !zv_obj_is_str_or_bytes(value)) {
                            n = ZV_OBJ_TYPE_GET_SLOT(t, unary_op)(ZV_UNARY_OP_INT_MAYBE, value);  // __int__
                        }
                    }
                    // Also catches a conversion that returned something other than an int, before
                    // it reaches the integer printer.
                    if (n == ZV_OBJ_NULL || !is_int_like(n)) {
                        zv_raise_msg_varg(&zv_type_TypeError, decimal
                            ? ZV_ERROR_TEXT("%%%c format: a real number is required, not %s")
                            : ZV_ERROR_TEXT("%%%c format: an integer is required, not %s"),
                            conv, zv_obj_get_type_str(value));
                    }
                    value = n;
                }
                unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
                unsigned fl = flags;
                // '#' needs the second flag as well, so that octal gets its letter, as in "0o17".
                // It has no effect on the other bases.
                if (fl & PF_FLAG_SHOW_PREFIX) {
                    fl |= PF_FLAG_SHOW_OCTAL_LETTER;
                }
                print_int(print, value, base, conv == 'X' ? 'A' : 'a', fl, fill, width, prec);
                break;
            }
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
                double f;
                if (zv_obj_is_float(value)) {
                    f = zv_obj_float_get(value);
                } else if (is_int_like(value)) {
                    f = double(zv_obj_get_int(value));
                } else {
                    zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("must be real number, not %s"),
                        zv_obj_get_type_str(value));
                }
                // As in format_float, '#' on a float keeps the decimal point and does not ask for
                // a prefix.
                unsigned fl = flags & ~unsigned(PF_FLAG_SHOW_PREFIX);
                if (flags & PF_FLAG_SHOW_PREFIX) {
                    fl |= PF_FLAG_ALWAYS_DECIMAL;
                }
                zv_print_float(print, f, conv, fl, fill, width, prec);
                break;
            }
            case 'c': {
                vstr_t cv;
                vstr_init(&cv, 8);
                if (zv_obj_is_str_or_bytes(value)) {
                    size_t cl;
                    const byte *cd = zv_obj_str_get_data(value, &cl);
                    // The length must be one character for a str format but one byte for a bytes
                    // format, so "é" passes in the first case although it takes two bytes.
                    if ((is_bytes ? cl : utf8_charlen(cd, cl)) != 1) {
                        zv_raise_TypeError(ZV_ERROR_TEXT("%c requires int or char"));
                    }
                    vstr_add_strn(&cv, reinterpret_cast<const char *>(cd), cl);
                } else if (is_int_like(value)) {
                    zv_int_t c = zv_obj_get_int(value);
                    // A bytes format accepts a single byte value, up to 255, and a str format any
                    // code point up to 0x10ffff.
                    if (c < 0 || c > (is_bytes ? 255 : 0x10ffff)) {
                        zv_raise_OverflowError_varg(ZV_ERROR_TEXT("%%c arg not in range"));
                    }
                    if (is_bytes) {
                        vstr_add_byte(&cv, byte(c));
                    } else {
                        vstr_add_char(&cv, uint32_t(c));
                    }
                } else {
                    zv_raise_TypeError(ZV_ERROR_TEXT("%c requires int or char"));
                }
                // Padded on the left by default and with spaces even if '0' was given, the same as
                // for the text conversions below.
                print_padded(print, reinterpret_cast<const byte *>(cv.buf), cv.len, !is_bytes,
                    (flags & PF_FLAG_LEFT_ADJUST) ? '<' : '>', " ", 1, width);
                vstr_clear(&cv);
                break;
            }
            case 's': case 'r': case 'a': {
                zv_obj_t text;
                // In a bytes format "%s" copies bytes as they are and refuses other values,
                // including str. "%r" and "%a" accept any object through its repr.
                if (conv == 's' && is_bytes && zv_obj_is_str_or_bytes(value) && !zv_obj_is_str(value)) {
                    text = value;
                } else if (conv == 's' && is_bytes) {
                    zv_raise_msg_varg(&zv_type_TypeError,
                        ZV_ERROR_TEXT("%%b requires a bytes-like object, not '%s'"), zv_obj_get_type_str(value));
                } else {
                    text = conv == 'a' ? zv_obj_ascii_repr(value) : obj_to_text(value, conv == 's' ? PRINT_STR : PRINT_REPR);
                }
                size_t tl;
                const byte *td = zv_obj_str_get_data(text, &tl);
                bool as_text = !is_bytes;
                // The precision limits the text before the width is applied, in characters for str
                // and in bytes for bytes: "%5.2s" of "abc" gives three spaces and "ab".
                tl = cut_to_chars(td, tl, prec, as_text);
                print_padded(print, td, tl, as_text, (flags & PF_FLAG_LEFT_ADJUST) ? '<' : '>', " ", 1, width);
                break;
            }
            default:
                // s has already moved past the character, hence the -1. The index is a byte offset
                // into the format.
                zv_raise_msg_varg(&zv_type_ValueError,
                    ZV_ERROR_TEXT("unsupported format character '%c' (0x%x) at index %d"), conv, unsigned(byte(conv)),
                    int(s - 1 - fmt));
        }
        (void)start;
    }
    // Left-over arguments are an error, except with a dict, where a format may leave keys unused
    // or name none at all.
    if (dict == ZV_OBJ_NULL && arg_i < n_args) {
        zv_raise_TypeError(ZV_ERROR_TEXT("not all arguments converted during string formatting"));
    }
    (void)used_key;
    if (is_bytes) {
        return zv_obj_new_bytes_from_vstr(&v);
    }
    return zv_obj_new_str_from_utf8_vstr(&v);
}

// repr with the non-ASCII characters escaped, as ascii() and "%a" give it
zv_obj_t zv_obj_ascii_repr(zv_obj_t o) {
    zv_obj_t r = obj_to_text(o, PRINT_REPR);
    size_t len;
    const byte *d = zv_obj_str_get_data(r, &len);
    vstr_t v;
    // The length is a starting size, since an escape takes more bytes than the character it
    // replaces.
    vstr_init(&v, len + 1);
    for (const byte *p = d; p < d + len; p = utf8_next_char(p)) {
        unichar c = utf8_get_char(p);
        if (c < 0x80) {
            vstr_add_byte(&v, byte(c));
        } else {
            vstr_printf(&v, c < 0x100 ? "\\x%02x" : c < 0x10000 ? "\\u%04x" : "\\U%08x", unsigned(c));
        }
    }
    return zv_obj_new_str_from_utf8_vstr(&v);
}
