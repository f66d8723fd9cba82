// Number literals and number text: integers (any base, big values) and decimals.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/lexer.h"
#include "py/obj.h"

// Integer from text: base 0 (prefix decides, as in source) or 2..36; blanks around it
// and one sign allowed, underscores skipped. ValueError when malformed; with a lexer
// given, a SyntaxError located at the lexer's line instead.
zv_obj_t zv_parse_num_integer(const char *str, size_t len, int base, zv_lexer_t *lex);

// Float (or complex, when allow_imag and a trailing j, or force_complex) from text.
// ValueError when malformed; with a lexer given, a SyntaxError at its line.
zv_obj_t zv_parse_num_decimal(const char *str, size_t len, bool allow_imag, bool force_complex, zv_lexer_t *lex);

// Decimal text to float: the first byte not consumed, or null for an exponent
// without digits.
const char *zv_parse_float_internal(const char *str, size_t len, zv_float_t *result);
zv_float_t zv_decimal_exp(zv_float_t num, int dec_exp);
// The same scaling before the final rounding to single precision.
double zv_decimal_exp_wide(double num, int dec_exp);

zv_obj_t zv_obj_new_complex(zv_float_t real, zv_float_t imag);
void zv_obj_complex_get(zv_obj_t o, zv_float_t *real, zv_float_t *imag);

// Float to text: fmt e/E, f/F or g/G; prec < 0 is 6, ZV_FLOAT_REPR_PREC asks for the
// shortest text (at most 9 digits) that reads back to the same float. sign is written
// before a non-negative value when not 0. Returns the length; a zero byte follows.
// buf_size must be at least 19. alt is the alternate form: g keeps its trailing zeros,
// e and g always have a point.
constexpr int ZV_FLOAT_REPR_PREC = 99;
size_t zv_format_float(zv_float_t f, char *buf, size_t buf_size, char fmt, int prec, char sign, bool alt = false);
size_t zv_format_mantissa(uint32_t mantissa, uint32_t cap, char *buf, char *end, char pres, int D, int G,
                          int fill, int dec, int x, char e_char, bool alt);
