// str and bytes: construction, access, UTF-8 helpers and the formatting languages.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/map.h"
#include "py/obj.h"
#include "py/vstr.h"

typedef uint32_t unichar;

// --- UTF-8 ------------------------------------------------------------------------------
inline bool utf8_is_cont(byte c) { return (c & 0xc0) == 0x80; }
// The code point starting at s (s must be a character start of valid text).
unichar utf8_get_char(const byte *s);
// The start of the character after the one at s.
const byte *utf8_next_char(const byte *s);
// Number of characters in [s, ptr).
size_t utf8_ptr_to_index(const byte *s, const byte *ptr);
// Number of characters in len bytes of valid text.
size_t utf8_charlen(const byte *str, size_t len);
// Rejects stray continuation bytes, lead bytes above 0xf7 and truncated sequences.
bool utf8_check(const byte *p, size_t len);

// --- construction -----------------------------------------------------------------------
// Interns the text (adding it to the pool when short enough).
zv_obj_t zv_obj_new_str_via_qstr(const char *data, size_t len);
// Checks the text is UTF-8 (UnicodeError otherwise); the vstr is handed over.
zv_obj_t zv_obj_new_str_from_vstr(vstr_t *vstr);
// The same for text known to be valid.
zv_obj_t zv_obj_new_str_from_utf8_vstr(vstr_t *vstr);
zv_obj_t zv_obj_new_bytes_from_vstr(vstr_t *vstr);
// str (text checked), bytes, or any type sharing the string slots.
zv_obj_t zv_obj_new_str_of_type(const zv_obj_type_t *type, const byte *data, size_t len);
// For str an interned match is returned and the vstr freed; otherwise the vstr's buffer
// becomes the object's data (shrunk to len + 1, zero-terminated).
zv_obj_t zv_obj_new_str_type_from_vstr(const zv_obj_type_t *type, vstr_t *vstr);

// --- access -------------------------------------------------------------------------
qstr zv_obj_str_get_qstr(zv_obj_t o);  // interns a heap str
bool zv_obj_str_equal(zv_obj_t a, zv_obj_t b);
// The interned value of a str (TypeError for other objects).
zv_obj_t zv_obj_str_intern_checked(zv_obj_t o);

// The start of the character at index (negative counts from the end) of valid UTF-8
// text; IndexError outside, except for slice bounds, which clamp to the ends.
const byte *str_index_to_ptr(const byte *data, size_t len, zv_obj_t index, bool is_slice);

zv_obj_t zv_obj_str_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs);

// --- formatting -----------------------------------------------------------------------
// fmt % arg for str or bytes fmt; the result has fmt's type.
zv_obj_t zv_str_modulo_format(zv_obj_t fmt, zv_obj_t arg);
// fmt.format(*args, **kwargs); args[0] is the format string.
zv_obj_t zv_obj_str_format(size_t n_args, const zv_obj_t *args, zv_map_t *kwargs);
// format(value, spec) as the built-in gives it, written to print.
void zv_obj_format_value(const zv_print_t *print, zv_obj_t value, const char *spec, size_t spec_len);
// repr(o) with every non-ASCII character escaped: ascii(o).
zv_obj_t zv_obj_ascii_repr(zv_obj_t o);
