// The lexer: Python source, a byte at a time from a reader, into tokens on demand.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/obj.h"
#include "py/qstr.h"
#include "py/reader.h"
#include "py/messages.h"
#include "py/vstr.h"

typedef uint32_t unichar;

// The numbers are fixed: the grammar tables and the compiler's operator mapping use them.
enum zv_token_kind_t : uint8_t {
    ZV_TOKEN_END,  // 0
    ZV_TOKEN_INVALID,
    ZV_TOKEN_DEDENT_MISMATCH,
    ZV_TOKEN_LONELY_STRING_OPEN,
    ZV_TOKEN_MALFORMED_FSTRING,  // kept for the table; this lexer never produces it
    ZV_TOKEN_NEWLINE,  // 5
    ZV_TOKEN_INDENT,
    ZV_TOKEN_DEDENT,
    ZV_TOKEN_NAME,
    ZV_TOKEN_INTEGER,
    ZV_TOKEN_FLOAT_OR_IMAG,  // 10
    ZV_TOKEN_STRING,
    ZV_TOKEN_BYTES,
    ZV_TOKEN_ELLIPSIS,

    ZV_TOKEN_KW_FALSE,  // 14
    ZV_TOKEN_KW_NONE,
    ZV_TOKEN_KW_TRUE,
    ZV_TOKEN_KW___DEBUG__,
    ZV_TOKEN_KW_AND,
    ZV_TOKEN_KW_AS,
    ZV_TOKEN_KW_ASSERT,
    ZV_TOKEN_KW_ASYNC,
    ZV_TOKEN_KW_AWAIT,
    ZV_TOKEN_KW_BREAK,
    ZV_TOKEN_KW_CLASS,
    ZV_TOKEN_KW_CONTINUE,
    ZV_TOKEN_KW_DEF,
    ZV_TOKEN_KW_DEL,
    ZV_TOKEN_KW_ELIF,
    ZV_TOKEN_KW_ELSE,
    ZV_TOKEN_KW_EXCEPT,
    ZV_TOKEN_KW_FINALLY,
    ZV_TOKEN_KW_FOR,
    ZV_TOKEN_KW_FROM,
    ZV_TOKEN_KW_GLOBAL,
    ZV_TOKEN_KW_IF,
    ZV_TOKEN_KW_IMPORT,
    ZV_TOKEN_KW_IN,
    ZV_TOKEN_KW_IS,
    ZV_TOKEN_KW_LAMBDA,
    ZV_TOKEN_KW_NONLOCAL,
    ZV_TOKEN_KW_NOT,
    ZV_TOKEN_KW_OR,
    ZV_TOKEN_KW_PASS,
    ZV_TOKEN_KW_RAISE,
    ZV_TOKEN_KW_RETURN,
    ZV_TOKEN_KW_TRY,
    ZV_TOKEN_KW_WHILE,
    ZV_TOKEN_KW_WITH,
    ZV_TOKEN_KW_YIELD,  // 49

    ZV_TOKEN_OP_ASSIGN,  // 50, :=
    ZV_TOKEN_OP_TILDE,
    ZV_TOKEN_OP_LESS,
    ZV_TOKEN_OP_MORE,
    ZV_TOKEN_OP_DBL_EQUAL,
    ZV_TOKEN_OP_LESS_EQUAL,
    ZV_TOKEN_OP_MORE_EQUAL,
    ZV_TOKEN_OP_NOT_EQUAL,
    ZV_TOKEN_OP_PIPE,  // 58
    ZV_TOKEN_OP_CARET,
    ZV_TOKEN_OP_AMPERSAND,
    ZV_TOKEN_OP_DBL_LESS,
    ZV_TOKEN_OP_DBL_MORE,
    ZV_TOKEN_OP_PLUS,
    ZV_TOKEN_OP_MINUS,
    ZV_TOKEN_OP_STAR,
    ZV_TOKEN_OP_AT,
    ZV_TOKEN_OP_DBL_SLASH,
    ZV_TOKEN_OP_SLASH,
    ZV_TOKEN_OP_PERCENT,
    ZV_TOKEN_OP_DBL_STAR,  // 70

    // Same operator order as OP_PIPE..OP_DBL_STAR: the operator is the kind minus 13.
    ZV_TOKEN_DEL_PIPE_EQUAL,  // 71
    ZV_TOKEN_DEL_CARET_EQUAL,
    ZV_TOKEN_DEL_AMPERSAND_EQUAL,
    ZV_TOKEN_DEL_DBL_LESS_EQUAL,
    ZV_TOKEN_DEL_DBL_MORE_EQUAL,
    ZV_TOKEN_DEL_PLUS_EQUAL,
    ZV_TOKEN_DEL_MINUS_EQUAL,
    ZV_TOKEN_DEL_STAR_EQUAL,
    ZV_TOKEN_DEL_AT_EQUAL,
    ZV_TOKEN_DEL_DBL_SLASH_EQUAL,
    ZV_TOKEN_DEL_SLASH_EQUAL,
    ZV_TOKEN_DEL_PERCENT_EQUAL,
    ZV_TOKEN_DEL_DBL_STAR_EQUAL,  // 83

    ZV_TOKEN_DEL_PAREN_OPEN,  // 84
    ZV_TOKEN_DEL_PAREN_CLOSE,
    ZV_TOKEN_DEL_BRACKET_OPEN,
    ZV_TOKEN_DEL_BRACKET_CLOSE,
    ZV_TOKEN_DEL_BRACE_OPEN,
    ZV_TOKEN_DEL_BRACE_CLOSE,
    ZV_TOKEN_DEL_COMMA,
    ZV_TOKEN_DEL_COLON,
    ZV_TOKEN_DEL_PERIOD,
    ZV_TOKEN_DEL_SEMICOLON,
    ZV_TOKEN_DEL_EQUAL,
    ZV_TOKEN_DEL_MINUS_MORE,  // 95, ->

    ZV_TOKEN_NUMBER_OF,
};
static_assert(ZV_TOKEN_KW_YIELD == 49 && ZV_TOKEN_OP_DBL_STAR == 70 && ZV_TOKEN_DEL_DBL_STAR_EQUAL == 83);
static_assert(ZV_TOKEN_DEL_MINUS_MORE == 95 && ZV_TOKEN_NUMBER_OF == 96);

struct zv_lexer_t {
    qstr source_name;
    zv_reader_t reader;
    unichar chr0, chr1, chr2;
    unichar chr0_saved, chr1_saved, chr2_saved;
    size_t line, column;  // of chr0, 1-based
    zv_int_t emit_dent;   // > 0: INDENTs pending; < 0: DEDENTs pending
    zv_int_t nested_bracket_level;
    size_t alloc_indent_level;
    size_t num_indent_level;
    uint16_t *indent_level;  // columns minus one; entry 0 is 0
    size_t tok_line, tok_column;
    zv_token_kind_t tok_kind;
    vstr_t vstr;          // text of the current token
    vstr_t fstring_args;  // ".format(" + the f-string fields, injected after the string
    size_t fstring_args_idx;
};

// Allocates the lexer on the heap and reads the first token. The lexer owns the reader.
zv_lexer_t *zv_lexer_new(qstr src_name, zv_reader_t reader);
zv_lexer_t *zv_lexer_new_from_str_len(qstr src_name, const char *str, size_t len, size_t free_len);
zv_lexer_t *zv_lexer_new_from_file(qstr filename);
void zv_lexer_free(zv_lexer_t *lex);  // accepts null
void zv_lexer_to_next(zv_lexer_t *lex);

// Raises an exception of `type` (SyntaxError or IndentationError) with msg and a
// traceback entry at the current token's line in the lexer's source.
[[noreturn]] void zv_lexer_raise_syntax_error(const zv_lexer_t *lex, const zv_obj_type_t *type, zv_rom_error_text_t msg);
// Raises exc with that traceback entry added.
[[noreturn]] void zv_lexer_raise_at(const zv_lexer_t *lex, zv_obj_t exc);

// The compiler optimisation level that decides what __debug__ lexes as (0: True).
// The runtime state takes it over once sys/zorvin own the setting.
size_t zv_compile_get_optimise_level();
void zv_compile_set_optimise_level(size_t level);

// The keyword texts, indexed by kind - ZV_TOKEN_KW_FALSE.
extern const char *const zv_lexer_keywords[36];
