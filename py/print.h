// Output sinks, print kinds, format flags and the printf-like formatter.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "py/messages.h"

// The word itself is defined in py/obj.h; repeated here so sinks need no object model.
typedef void *zv_obj_t;

typedef void (*zv_print_strn_t)(void *data, const char *str, size_t len);

// A sink: every byte of text the firmware produces goes through one of these.
struct zv_print_t {
    void *data;
    zv_print_strn_t print_strn;
};

enum zv_print_kind_t : unsigned {
    PRINT_STR = 0,
    PRINT_REPR = 1,
    PRINT_EXC = 2,
    PRINT_JSON = 3,
    PRINT_RAW = 4,
    PRINT_EXC_SUBCLASS = 0x80,
    PRINT_EXT_SINK = 0x100,  // with PRINT_JSON: the sink is a zv_print_ext_t
};

// A sink that also carries the JSON separators (json.dumps(separators=...)).
struct zv_print_ext_t {
    zv_print_t base;
    const char *item_separator;
    size_t item_separator_len;
    const char *key_separator;
    size_t key_separator_len;
};

// What list, tuple and dict print between items and between a key and its value.
void zv_print_item_separator(const zv_print_t *print, zv_print_kind_t kind);
void zv_print_key_separator(const zv_print_t *print, zv_print_kind_t kind);

// Format flags shared by text, integer and float printing.
enum : unsigned {
    PF_FLAG_LEFT_ADJUST = 0x001,
    PF_FLAG_SHOW_SIGN = 0x002,
    PF_FLAG_SPACE_SIGN = 0x004,
    PF_FLAG_SHOW_PREFIX = 0x008,
    PF_FLAG_PAD_AFTER_SIGN = 0x010,
    PF_FLAG_CENTER_ADJUST = 0x020,
    PF_FLAG_ADD_PERCENT = 0x040,
    PF_FLAG_SHOW_OCTAL_LETTER = 0x080,
    PF_FLAG_ALWAYS_DECIMAL = 0x100,
    PF_FLAG_SEP_POS = 9,  // bits 9 and up: the digit-group separator, ',' or '_'
};

// The console sink (newline translation is the console's business). Until the
// console routing exists, plat_print_strn is a weak definition that drops the text.
extern const zv_print_t zv_plat_print;
void plat_print_strn(void *data, const char *str, size_t len);

int zv_print_str(const zv_print_t *print, const char *str);
int zv_print_strn(const zv_print_t *print, const char *str, size_t len, unsigned flags, char fill, int width);
// Integer printing: base 2, 8, 10 or 16; base_char 'a' or 'A' picks the letter case.
int zv_print_zv_int(const zv_print_t *print, zv_obj_t x, unsigned base, int base_char, unsigned flags, char fill, int width, int prec);
// Machine-word integer printing, the common case of the above.
int zv_print_int(const zv_print_t *print, uint32_t x, bool is_signed, unsigned base, int base_char, unsigned flags, char fill, int width, int prec);
int zv_print_float(const zv_print_t *print, double f, char fmt, unsigned flags, char fill, int width, int prec);

// Directives: %% %b %c %d %u %x %X %p %P %s %q %S %e %E %f %F %g %G with flags - + blank 0,
// width, .prec / .* and an ignored l.
int zv_printf(const zv_print_t *print, const char *fmt, ...);
int zv_vprintf(const zv_print_t *print, const char *fmt, va_list args);

// Quoted forms of str/bytes contents, as repr and JSON print them.
void zv_str_print_quoted(const zv_print_t *print, const uint8_t *data, size_t len, bool is_bytes);
void zv_str_print_json(const zv_print_t *print, const uint8_t *data, size_t len);
