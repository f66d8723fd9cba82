// Number literals and number text: integers (any base, big values) and decimals.
#pragma once
#include <cstddef>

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

// The complex type provides this; until it exists an imaginary literal raises
// NotImplementedError.
zv_obj_t zv_obj_new_complex(zv_float_t real, zv_float_t imag);
