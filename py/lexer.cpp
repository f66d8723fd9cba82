// The lexer. Three characters of look-ahead, one token at a time; f-strings are
// rewritten into a str.format call by replaying collected source after the string.
#include "py/lexer.h"

#include <cstring>

#include "py/malloc.h"
#include "py/nlr.h"
#include "py/parse.h"
#include "py/runtime_raise.h"

// Turns source bytes into Python tokens, one per call of zv_lexer_to_next, which leaves the kind
// in tok_kind, the text in vstr and the start in tok_line and tok_column. Bytes arrive through
// fetch_byte and slide through chr0, chr1 and chr2 in next_char, which also counts lines and
// columns. skip_whitespace decides whether a line has ended, then the first characters choose a
// string, name, number or operator routine. zv_lexer_new fills the window and lexes the first
// token, so a new lexer already holds one. Malformed strings, numbers and indentation become token
// kinds instead of exceptions.
#define CUR_EOF ZV_READER_EOF

// Shared by all lexers and read at the moment __debug__ is lexed, so a change affects names not
// yet reached, even in a lexer that already exists.
static size_t optimise_level = 0;
size_t zv_compile_get_optimise_level() { return optimise_level; }
void zv_compile_set_optimise_level(size_t level) { optimise_level = level; }

// Two orders must hold here. The strings are sorted by strcmp (capitals, then '_', then lower
// case), because the lookup stops at the first larger entry, and an entry's index is added to
// ZV_TOKEN_KW_FALSE, so the token kinds must follow the same sequence.
const char *const zv_lexer_keywords[36] = {
    "False", "None", "True", "__debug__", "and", "as", "assert", "async", "await", "break",
    "class", "continue", "def", "del", "elif", "else", "except", "finally", "for", "from",
    "global", "if", "import", "in", "is", "lambda", "nonlocal", "not", "or", "pass", "raise",
    "return", "try", "while", "with", "yield",
};

// A plain character starts a token; "e" + char: an alternative ending; "c" + char: a
// continuation. Each plain character and each pair is one position in tok_enc_kind.
static const char tok_enc[] = "()[]{},;~:e=<e=c<e=>e=c>e=*e=c*e=+e=-e=e>&e=|e=/e=c/e=%e=^e=@e==e=!.";
// Must stay in step with tok_enc: '(' is position 0, ':' is 9 and its "e=" is 10, '<' is 11, and
// its "e=", "c<", "e=" are 12, 13 and 14. The closing '!' and '.' have no entry, since
// parse_operator handles them by hand.
static const uint8_t tok_enc_kind[44] = {
    ZV_TOKEN_DEL_PAREN_OPEN, ZV_TOKEN_DEL_PAREN_CLOSE, ZV_TOKEN_DEL_BRACKET_OPEN, ZV_TOKEN_DEL_BRACKET_CLOSE,
    ZV_TOKEN_DEL_BRACE_OPEN, ZV_TOKEN_DEL_BRACE_CLOSE, ZV_TOKEN_DEL_COMMA, ZV_TOKEN_DEL_SEMICOLON,
    ZV_TOKEN_OP_TILDE, ZV_TOKEN_DEL_COLON, ZV_TOKEN_OP_ASSIGN,
    ZV_TOKEN_OP_LESS, ZV_TOKEN_OP_LESS_EQUAL, ZV_TOKEN_OP_DBL_LESS, ZV_TOKEN_DEL_DBL_LESS_EQUAL,
    ZV_TOKEN_OP_MORE, ZV_TOKEN_OP_MORE_EQUAL, ZV_TOKEN_OP_DBL_MORE, ZV_TOKEN_DEL_DBL_MORE_EQUAL,
    ZV_TOKEN_OP_STAR, ZV_TOKEN_DEL_STAR_EQUAL, ZV_TOKEN_OP_DBL_STAR, ZV_TOKEN_DEL_DBL_STAR_EQUAL,
    ZV_TOKEN_OP_PLUS, ZV_TOKEN_DEL_PLUS_EQUAL,
    ZV_TOKEN_OP_MINUS, ZV_TOKEN_DEL_MINUS_EQUAL, ZV_TOKEN_DEL_MINUS_MORE,
    ZV_TOKEN_OP_AMPERSAND, ZV_TOKEN_DEL_AMPERSAND_EQUAL,
    ZV_TOKEN_OP_PIPE, ZV_TOKEN_DEL_PIPE_EQUAL,
    ZV_TOKEN_OP_SLASH, ZV_TOKEN_DEL_SLASH_EQUAL, ZV_TOKEN_OP_DBL_SLASH, ZV_TOKEN_DEL_DBL_SLASH_EQUAL,
    ZV_TOKEN_OP_PERCENT, ZV_TOKEN_DEL_PERCENT_EQUAL,
    ZV_TOKEN_OP_CARET, ZV_TOKEN_DEL_CARET_EQUAL,
    ZV_TOKEN_OP_AT, ZV_TOKEN_DEL_AT_EQUAL,
    ZV_TOKEN_DEL_EQUAL, ZV_TOKEN_OP_DBL_EQUAL,
};

// --- character classes (ASCII only) -------------------------------------------------------
static bool c_space(unichar c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
static bool c_alpha(unichar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool c_digit(unichar c) { return c >= '0' && c <= '9'; }
static bool c_xdigit(unichar c) { return c_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
static bool c_odigit(unichar c) { return c >= '0' && c <= '7'; }
static bool c_quote(unichar c) { return c == '\'' || c == '"'; }
// Bytes from 0x80 up count as letters, so a UTF-8 name passes through byte by byte without being
// decoded. End of input is excluded by name so that it cannot pass as such a byte.
static bool c_ident_head(unichar c) { return c_alpha(c) || c == '_' || (c >= 0x80 && c != CUR_EOF); }
static bool c_ident_tail(unichar c) { return c_ident_head(c) || c_digit(c); }
// Expects a character that passed c_xdigit. Setting bit 0x20 folds case: 'F' becomes 'f' and gives
// 15.
static unichar hex_value(unichar c) { return c_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

static bool is_end(const zv_lexer_t *lex) { return lex->chr0 == CUR_EOF; }
static bool is_newline(const zv_lexer_t *lex) { return lex->chr0 == '\n'; }

static unichar fetch_byte(zv_lexer_t *lex) {
    // A non-zero index means injected text is being replayed. It starts at 3, so zero can stand
    // for reading from the source.
    if (lex->fstring_args_idx != 0) {
        if (lex->fstring_args_idx < lex->fstring_args.len) {
            return static_cast<uint8_t>(lex->fstring_args.buf[lex->fstring_args_idx++]);
        }
        // The zero marks the end of the injected text. It travels through chr2 and chr1, and
        // next_char switches back to the source when it reaches chr0.
        return 0;
    }
    return unichar(lex->reader.readbyte(lex->reader.data));
}

static void next_char(zv_lexer_t *lex) {
    // The position is moved according to the character being left, so line and column describe the
    // new chr0. A tab goes to the next multiple of 8: from column 3, (2 + 8) & ~7 is 8, giving
    // column 9.
    if (lex->chr0 == '\n') {
        lex->line += 1;
        lex->column = 1;
    } else if (lex->chr0 == '\t') {
        lex->column = ((lex->column - 1 + 8) & ~size_t(7)) + 1;
    } else {
        lex->column += 1;
    }

    lex->chr0 = lex->chr1;
    lex->chr1 = lex->chr2;
    lex->chr2 = fetch_byte(lex);

    // The last ')' has just left chr0, so all three saved characters return together. Clearing the
    // index makes the next fetch_byte read the source again, and emptying the buffer keeps
    // zv_lexer_to_next from replaying it twice.
    if (lex->fstring_args_idx != 0 && lex->chr0 == 0) {
        // The injected text is used up: back to the source where it was left.
        vstr_reset(&lex->fstring_args);
        lex->fstring_args_idx = 0;
        lex->chr0 = lex->chr0_saved;
        lex->chr1 = lex->chr1_saved;
        lex->chr2 = lex->chr2_saved;
    }

    // Both "\r\n" and a lone '\r' become one '\n' before they reach chr0, so the rest of the lexer
    // tests for '\n' alone. The '\n' of a pair is dropped by fetching over it, which keeps the
    // line count right.
    if (lex->chr1 == '\r') {
        lex->chr1 = '\n';
        if (lex->chr2 == '\n') {
            lex->chr2 = fetch_byte(lex);
        }
    }

    // Every non-empty source ends with a newline.
    if (lex->chr2 == CUR_EOF && lex->chr1 != CUR_EOF && lex->chr1 != '\n') {
        lex->chr2 = '\n';
    }
}

// Returns true when it stops on a newline that ends a logical line, leaving that newline in chr0.
// Inside brackets, or when stop_at_newline is false, newlines are skipped like blanks. A comment
// is skipped up to its newline, which is then judged by the same rule.
static bool skip_whitespace(zv_lexer_t *lex, bool stop_at_newline) {
    while (!is_end(lex)) {
        if (is_newline(lex)) {
            if (stop_at_newline && lex->nested_bracket_level == 0) {
                return true;
            }
            next_char(lex);
        } else if (c_space(lex->chr0)) {
            next_char(lex);
        } else if (lex->chr0 == '#') {
            while (!is_end(lex) && !is_newline(lex)) {
                next_char(lex);
            }
        } else if (lex->chr0 == '\\' && lex->chr1 == '\n') {
            next_char(lex);
            next_char(lex);
        } else {
            break;
        }
    }
    return false;
}

static bool is_string_or_bytes(const zv_lexer_t *lex) {
    unichar c0 = lex->chr0, c1 = lex->chr1, c2 = lex->chr2;
    if (c_quote(c0)) {
        return true;
    }
    if ((c0 == 'u' || c0 == 'b' || c0 == 'f' || c0 == 'r') && c_quote(c1)) {
        return true;
    }
    // Two-letter prefixes are r with b or f, in either order. All three look-ahead characters are
    // needed to tell rb"x" from a name that starts with rb.
    if (((c0 == 'r' && (c1 == 'b' || c1 == 'f')) || ((c0 == 'b' || c0 == 'f') && c1 == 'r')) && c_quote(c2)) {
        return true;
    }
    return false;
}

// Literal braces of a plain literal joined to an f-string must reach str.format doubled.
static void double_braces_from(vstr_t *v, size_t start) {
    // v->len is read again on each pass because the insertion lengthens the text, and the extra
    // ++i steps over the copy, which would otherwise be doubled again. "{a}" becomes "{{a}}".
    for (size_t i = start; i < v->len; ++i) {
        char c = v->buf[i];
        if (c == '{' || c == '}') {
            vstr_ins_byte(v, i, uint8_t(c));
            ++i;
        }
    }
}

// One escape after a backslash (chr0 is the selecting character); returns false when
// the escape makes the token invalid.
static bool parse_escape(zv_lexer_t *lex, bool is_bytes) {
    // On return chr0 is the last character of the escape, not the one after it; the caller's
    // next_char then moves past it.
    unichar c = lex->chr0;
    vstr_t *v = &lex->vstr;
    switch (c) {
        case '\n':
            break;  // continuation
        case '\\':
        case '\'':
        case '"':
            vstr_add_byte(v, uint8_t(c));
            break;
        case 'a': vstr_add_byte(v, 7); break;
        case 'b': vstr_add_byte(v, 8); break;
        case 'f': vstr_add_byte(v, 12); break;
        case 'n': vstr_add_byte(v, 10); break;
        case 'r': vstr_add_byte(v, 13); break;
        case 't': vstr_add_byte(v, 9); break;
        case 'v': vstr_add_byte(v, 11); break;
        case 'N':
            // This raises out of the lexer rather than setting a token kind. If it happens on the
            // first token, zv_lexer_new cleans up.
            zv_raise_NotImplementedError(ZV_ERROR_TEXT("unicode name escapes"));
        case 'x':
        case 'u':
        case 'U': {
            if (is_bytes && c != 'x') {
                vstr_add_byte(v, '\\');
                vstr_add_byte(v, uint8_t(c));
                break;
            }
            size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
            uint32_t num = 0;
            bool ok = true;
            for (size_t i = 0; i < n; ++i) {
                next_char(lex);
                if (!c_xdigit(lex->chr0)) {
                    ok = false;  // the offending character goes with the escape
                    break;
                }
                num = (num << 4) | hex_value(lex->chr0);
            }
            if (!ok) {
                return false;
            }
            if (is_bytes) {
                if (num > 255) {
                    return false;
                }
                vstr_add_byte(v, uint8_t(num));
            } else {
                // Unicode code points end at 0x10FFFF; with eight digits \U can spell larger
                // numbers, which make the token invalid.
                if (num >= 0x110000) {
                    return false;
                }
                vstr_add_char(v, num);
            }
            break;
        }
        default:
            if (c_odigit(c)) {
                uint32_t num = c - '0';
                // Looks at chr1 so that the last digit taken stays in chr0 for the caller. At most
                // three digits count: \101 goes 1, 8, 65. Three digits can reach 511, which fits a
                // string character but not a byte.
                for (int i = 0; i < 2 && c_odigit(lex->chr1); ++i) {
                    next_char(lex);
                    num = num * 8 + (lex->chr0 - '0');
                }
                if (is_bytes) {
                    if (num > 255) {
                        return false;
                    }
                    vstr_add_byte(v, uint8_t(num));
                } else {
                    vstr_add_char(v, num);
                }
            } else {
                vstr_add_byte(v, '\\');
                vstr_add_byte(v, uint8_t(c));
            }
            break;
    }
    return true;
}

// Copies one replacement field's expression into fstring_args (chr0 is past the '{').
// False when the field does not end on its line or before the end of input.
static bool copy_fstring_field(zv_lexer_t *lex, bool single_line) {
    // The parentheses and the comma added at the end make the field one positional argument, so an
    // expression with commas stays a single tuple. For f"a{x}b" the argument text is
    // ".format((x)," and the literal becomes "a{}b".
    vstr_add_byte(&lex->fstring_args, '(');
    size_t start = lex->fstring_args.len;
    zv_int_t depth = 0;
    for (;;) {
        unichar c = lex->chr0;
        if (c == CUR_EOF || (single_line && c == '\n')) {
            return false;
        }
        // A ':' or '}' ends the field only outside square brackets and inner braces, so the colon
        // in {a[1:2]} belongs to the expression. A stray ']' can take depth below zero, which
        // still counts as outside.
        if (depth <= 0) {
            if (c == ':' || c == '}') {
                break;
            }
            // All three characters are checked so that the '!' of "!=" stays in the expression.
            if (c == '!' && (lex->chr1 == 'r' || lex->chr1 == 's') && (lex->chr2 == ':' || lex->chr2 == '}')) {
                break;
            }
        }
        if (c == '[' || c == '{') {
            depth += 1;
        } else if (c == ']' || c == '}') {
            depth -= 1;
        }
        vstr_add_byte(&lex->fstring_args, uint8_t(c));
        next_char(lex);
    }
    size_t end = lex->fstring_args.len;
    // For {x=} the literal receives "x=" and then '{', giving "x={}", while the '=' is cut from
    // the argument, leaving "(x),".
    if (end > start && lex->fstring_args.buf[end - 1] == '=') {
        // {expr=}: the text of the expression shows in front of its value
        vstr_add_strn(&lex->vstr, lex->fstring_args.buf + start, end - start);
        lex->fstring_args.len -= 1;
    }
    vstr_add_str(&lex->fstring_args, "),");
    // Only the opening brace is written here. chr0 is still on '!', ':' or '}', so the caller
    // copies the conversion, format spec and closing brace as plain text: {x!r:>5} ends up as
    // "{!r:>5}".
    vstr_add_byte(&lex->vstr, '{');
    return true;
}

// Adjacent literals are joined in vstr, so this loop may read several before it sets one tok_kind.
// Text for a following .format call gathers in fstring_args and is replayed by the next
// zv_lexer_to_next.
static void parse_string_literals(zv_lexer_t *lex) {
    bool first = true;
    bool invalid = false;
    bool malformed_fstring = false;
    bool unterminated = false;
    bool has_fstring = false;
    zv_token_kind_t kind = ZV_TOKEN_STRING;

    while (is_string_or_bytes(lex)) {
        bool is_raw = false, is_bytes = false, is_fstring = false;
        size_t n_prefix = 0;
        if (!c_quote(lex->chr0)) {
            n_prefix = c_quote(lex->chr1) ? 1 : 2;
            for (size_t i = 0; i < n_prefix; ++i) {
                unichar p = i == 0 ? lex->chr0 : lex->chr1;
                is_raw |= p == 'r';
                is_bytes |= p == 'b';
                is_fstring |= p == 'f';
            }
        }
        zv_token_kind_t this_kind = is_bytes ? ZV_TOKEN_BYTES : ZV_TOKEN_STRING;
        if (first) {
            kind = this_kind;
            first = false;
        } else if (this_kind != kind) {
            // Nothing of this literal has been consumed yet, so "a" b"c" yields a string token and
            // then a bytes token.
            break;  // left for the next token
        }
        for (size_t i = 0; i < n_prefix; ++i) {
            next_char(lex);
        }

        size_t literal_start = lex->vstr.len;
        if (is_fstring) {
            if (lex->fstring_args_idx != 0) {
                // An f-string inside a replayed field would overwrite the text being
                // replayed: nested f-strings are refused.
                malformed_fstring = true;
                is_fstring = false;
            } else {
                // The first f-string of the run turns the whole joined text into a format
                // template, so braces from plain literals already collected are doubled now.
                if (!has_fstring) {
                    double_braces_from(&lex->vstr, 0);
                    literal_start = lex->vstr.len;
                }
                has_fstring = true;
                // Later f-strings of the same run add their arguments to this one call. An
                // f-string without fields gets the call too, since its doubled braces need
                // str.format to become single again.
                if (lex->fstring_args.len == 0) {
                    vstr_add_str(&lex->fstring_args, ".format(");
                }
            }
        }

        unichar quote = lex->chr0;
        size_t n_quotes = 1;
        next_char(lex);
        // Two more quotes open a triple-quoted literal. An empty "" does not match unless a third
        // quote follows, and its second quote is then read as the closing one.
        if (lex->chr0 == quote && lex->chr1 == quote) {
            n_quotes = 3;
            next_char(lex);
            next_char(lex);
        }

        size_t n_closing = 0;
        while (!is_end(lex) && (n_quotes > 1 || !is_newline(lex)) && n_closing < n_quotes) {
            unichar c = lex->chr0;
            if (c == quote) {
                // Quotes are stored before it is known whether they close the literal, and the
                // matched ones are cut off after the loop. In """a""b""" the two inner quotes stay
                // as text, because b sets the count back to zero.
                n_closing += 1;
                vstr_add_byte(&lex->vstr, uint8_t(c));
                next_char(lex);
                continue;
            }
            n_closing = 0;
            if (is_fstring && c == '{') {
                if (lex->chr1 == '{') {
                    vstr_add_str(&lex->vstr, "{{");
                    next_char(lex);
                    next_char(lex);
                } else {
                    next_char(lex);
                    if (!copy_fstring_field(lex, n_quotes == 1)) {
                        malformed_fstring = true;
                        break;
                    }
                }
                continue;
            }
            if (c == '\\') {
                next_char(lex);
                if (is_end(lex)) {
                    break;
                }
                // A raw literal keeps the backslash and the next character together, so r"\"" does
                // not end at the inner quote.
                if (is_raw) {
                    vstr_add_byte(&lex->vstr, '\\');
                    vstr_add_byte(&lex->vstr, uint8_t(lex->chr0));
                } else if (!parse_escape(lex, is_bytes)) {
                    // Scanning goes on after a bad escape, so the token still runs to its closing
                    // quote and the next one starts in the right place.
                    invalid = true;
                }
                next_char(lex);
                continue;
            }
            vstr_add_byte(&lex->vstr, uint8_t(c));
            next_char(lex);
        }

        if (n_closing < n_quotes) {
            unterminated = true;
        }
        lex->vstr.len -= n_closing;
        // A plain literal that follows an f-string is doubled from its own start only; the text
        // before it is already in template form.
        if (has_fstring && !is_fstring) {
            double_braces_from(&lex->vstr, literal_start);
        }
        if (unterminated || malformed_fstring) {
            break;
        }
        // Outside brackets this stops at a newline, so joining stays on the logical line; inside
        // brackets it may reach literals on later lines.
        skip_whitespace(lex, true);
    }

    // The order matters: a field that fails to end also leaves the literal without its closing
    // quotes, so the f-string error is tested before the unterminated one.
    if (malformed_fstring) {
        lex->tok_kind = ZV_TOKEN_MALFORMED_FSTRING;
        // During a replay the buffer is still being read, so it is left for next_char to empty.
        if (lex->fstring_args_idx == 0) {
            vstr_reset(&lex->fstring_args);  // never replay a half-copied field
        }
    } else if (unterminated) {
        lex->tok_kind = ZV_TOKEN_LONELY_STRING_OPEN;
    } else if (invalid) {
        lex->tok_kind = ZV_TOKEN_INVALID;
    } else {
        lex->tok_kind = kind;
    }
}

static void parse_number(zv_lexer_t *lex) {
    bool prefixed = false;
    bool bad_underscore = false;
    if (lex->chr0 == '.') {
        lex->tok_kind = ZV_TOKEN_FLOAT_OR_IMAG;
    } else {
        lex->tok_kind = ZV_TOKEN_INTEGER;
        unichar b = lex->chr1 | 0x20;
        if (lex->chr0 == '0' && lex->chr1 != CUR_EOF && (b == 'b' || b == 'o' || b == 'x')) {
            prefixed = true;
        }
    }
    vstr_add_byte(&lex->vstr, uint8_t(lex->chr0));
    next_char(lex);
    for (;;) {
        if (is_end(lex)) {
            break;
        }
        // With a base prefix 'e' is not an exponent: 0x1e+2 is three tokens, while 1e+2 is one.
        // The sign is taken here because the general branch below would end the number at it.
        if (!prefixed) {
            bool ended = false;
            while (lex->chr0 == 'e' || lex->chr0 == 'E') {
                lex->tok_kind = ZV_TOKEN_FLOAT_OR_IMAG;
                vstr_add_byte(&lex->vstr, 'e');
                next_char(lex);
                if (lex->chr0 == '+' || lex->chr0 == '-') {
                    vstr_add_byte(&lex->vstr, uint8_t(lex->chr0));
                    next_char(lex);
                }
                if (is_end(lex)) {
                    ended = true;
                    break;
                }
            }
            if (ended) {
                break;
            }
        }
        unichar c = lex->chr0;
        // Takes letters and digits without checking them against the base, so something like 12ab
        // stays one integer token with that text.
        if (c_alpha(c) || c_digit(c) || c == '.') {
            if (c == '.' || c == 'j' || c == 'J') {
                lex->tok_kind = ZV_TOKEN_FLOAT_OR_IMAG;
            }
            vstr_add_byte(&lex->vstr, uint8_t(c));
            next_char(lex);
        } else if (c == '_') {
            // One underscore between two digits, or between a base prefix and a digit.
            auto digit = [prefixed](unichar d) {
                return c_digit(d) || (prefixed && ((d | 0x20) >= 'a' && (d | 0x20) <= 'f'));
            };
            // Underscores are dropped from the text, so prev is the last kept character, and at
            // least one was stored before the loop. 0x_1 passes because the text is exactly "0x";
            // 1__0 fails because another underscore follows the first.
            size_t n = vstr_len(&lex->vstr);
            unichar prev = uint8_t(lex->vstr.buf[n - 1]);
            bool after_prefix = prefixed && n == 2;
            if (!(after_prefix || digit(prev)) || !digit(lex->chr1)) {
                bad_underscore = true;
            }
            next_char(lex);
        } else {
            break;
        }
    }
    // Set last because a later '.', 'j' or exponent would overwrite tok_kind. The whole number has
    // been consumed by then.
    if (bad_underscore) {
        lex->tok_kind = ZV_TOKEN_INVALID;
    }
}

static void parse_operator(zv_lexer_t *lex) {
    const char *t = tok_enc;
    size_t pos = 0;
    // Finds the entry for chr0 while counting positions. An "e" or "c" pair moves two characters
    // but counts once, and its second character is never compared here, so '=' does not match the
    // ending of ':'.
    while (*t != 0) {
        if (*t == 'e' || *t == 'c') {
            t += 2;
        } else if (unichar(uint8_t(*t)) == lex->chr0) {
            break;
        } else {
            t += 1;
        }
        pos += 1;
    }
    // Consumed before the match is judged, so an unknown character gives one invalid token and the
    // lexer still moves forward.
    next_char(lex);
    if (*t == 0) {
        lex->tok_kind = ZV_TOKEN_INVALID;
    } else if (*t == '!') {
        if (lex->chr0 == '=') {
            next_char(lex);
            lex->tok_kind = ZV_TOKEN_OP_NOT_EQUAL;
        } else {
            lex->tok_kind = ZV_TOKEN_INVALID;
        }
    } else if (*t == '.') {
        // Two dots are not an ellipsis: they come out as two separate period tokens.
        if (lex->chr0 == '.' && lex->chr1 == '.') {
            next_char(lex);
            next_char(lex);
            lex->tok_kind = ZV_TOKEN_ELLIPSIS;
        } else {
            lex->tok_kind = ZV_TOKEN_DEL_PERIOD;
        }
    } else {
        // Holds the longest match so far. For "<<=" it starts at 11, fails "e=" at 12, matches
        // "c<" at 13 and then "e=" at 14. A failed "c" stops the search, since the pairs after it
        // extend the two-character operator.
        size_t result = pos;
        for (t += 1; *t == 'e' || *t == 'c'; t += 2) {
            pos += 1;
            bool match = unichar(uint8_t(t[1])) == lex->chr0;
            if (match) {
                next_char(lex);
                result = pos;
                if (*t == 'e') {
                    break;
                }
            } else if (*t == 'c') {
                break;
            }
        }
        lex->tok_kind = zv_token_kind_t(tok_enc_kind[result]);
        // skip_whitespace reads this level to decide whether a newline ends the statement.
        if (lex->tok_kind == ZV_TOKEN_DEL_PAREN_OPEN || lex->tok_kind == ZV_TOKEN_DEL_BRACKET_OPEN ||
            lex->tok_kind == ZV_TOKEN_DEL_BRACE_OPEN) {
            lex->nested_bracket_level += 1;
        } else if (lex->tok_kind == ZV_TOKEN_DEL_PAREN_CLOSE || lex->tok_kind == ZV_TOKEN_DEL_BRACKET_CLOSE ||
                   lex->tok_kind == ZV_TOKEN_DEL_BRACE_CLOSE) {
            lex->nested_bracket_level -= 1;
        }
    }
}

// The level is stored in 16 bits, so the caller must have refused anything above UINT16_MAX.
static void indent_push(zv_lexer_t *lex, size_t indent) {
    if (lex->num_indent_level >= lex->alloc_indent_level) {
        size_t n = lex->alloc_indent_level + 8;
        lex->indent_level = static_cast<uint16_t *>(m_realloc(lex->indent_level, n * sizeof(uint16_t)));
        lex->alloc_indent_level = n;
    }
    lex->indent_level[lex->num_indent_level++] = uint16_t(indent);
}

void zv_lexer_to_next(zv_lexer_t *lex) {
    // Text left by the previous string token is closed with ')' and put in front of the source.
    // The window is saved first because it already holds characters that follow the string. Even
    // without fields the text is ".format()", so loading three characters stays within it.
    if (lex->fstring_args.len != 0 && lex->fstring_args_idx == 0) {
        vstr_add_byte(&lex->fstring_args, ')');
        lex->chr0_saved = lex->chr0;
        lex->chr1_saved = lex->chr1;
        lex->chr2_saved = lex->chr2;
        lex->chr0 = uint8_t(lex->fstring_args.buf[0]);
        lex->chr1 = uint8_t(lex->fstring_args.buf[1]);
        lex->chr2 = uint8_t(lex->fstring_args.buf[2]);
        lex->fstring_args_idx = 3;
    }

    vstr_reset(&lex->vstr);
    bool had_newline = skip_whitespace(lex, true);
    lex->tok_line = lex->line;
    lex->tok_column = lex->column;

    // Indents and dedents still owed come before anything else. One line can close several blocks,
    // but a call returns one token, so emit_dent counts the rest: negative for dedents, positive
    // for an indent.
    if (lex->emit_dent < 0) {
        lex->tok_kind = ZV_TOKEN_DEDENT;
        lex->emit_dent += 1;
    } else if (lex->emit_dent > 0) {
        lex->tok_kind = ZV_TOKEN_INDENT;
        lex->emit_dent -= 1;
    } else if (had_newline) {
        // Skips blank and comment lines too, so the indentation is measured on the next line with
        // code. tok_line was taken earlier and stays on the line that ended. At end of input the
        // column is 1, so open blocks are closed before the END token.
        skip_whitespace(lex, false);
        lex->tok_kind = ZV_TOKEN_NEWLINE;
        size_t indent = lex->column - 1;
        size_t top = lex->indent_level[lex->num_indent_level - 1];
        if (indent == top) {
        } else if (indent > top) {
            if (indent > UINT16_MAX) {
                // Levels are 16-bit: refuse rather than wrap to a wrong level.
                lex->tok_kind = ZV_TOKEN_INVALID;
                lex->tok_line = lex->line;
            } else {
                indent_push(lex, indent);
                lex->emit_dent += 1;
            }
        } else {
            // With levels 0, 4, 8 and a new indent of 0, two levels are popped and two dedents
            // follow this newline. An indent of 2 pops the same two but does not equal 0, so it is
            // a mismatch. The base level 0 is never popped.
            while (lex->num_indent_level > 1 && indent < lex->indent_level[lex->num_indent_level - 1]) {
                lex->num_indent_level -= 1;
                lex->emit_dent -= 1;
            }
            if (indent != lex->indent_level[lex->num_indent_level - 1]) {
                lex->tok_kind = ZV_TOKEN_DEDENT_MISMATCH;
                lex->tok_line = lex->line;  // reported on the line that dedents
            }
        }
    } else if (is_end(lex)) {
        lex->tok_kind = ZV_TOKEN_END;
    } else if (is_string_or_bytes(lex)) {
        parse_string_literals(lex);
    } else if (c_ident_head(lex->chr0)) {
        lex->tok_kind = ZV_TOKEN_NAME;
        while (!is_end(lex) && c_ident_tail(lex->chr0)) {
            vstr_add_byte(&lex->vstr, uint8_t(lex->chr0));
            next_char(lex);
        }
        const char *s = vstr_null_terminated_str(&lex->vstr);
        for (size_t i = 0; i < 36; ++i) {
            int cmp = std::strcmp(s, zv_lexer_keywords[i]);
            if (cmp == 0) {
                lex->tok_kind = zv_token_kind_t(ZV_TOKEN_KW_FALSE + i);
                if (lex->tok_kind == ZV_TOKEN_KW___DEBUG__) {
                    // Resolved here to a constant, so the parser never sees a separate __debug__
                    // token.
                    lex->tok_kind = optimise_level == 0 ? ZV_TOKEN_KW_TRUE : ZV_TOKEN_KW_FALSE;
                }
                break;
            }
            if (cmp < 0) {
                break;  // the table is sorted
            }
        }
    } else if (c_digit(lex->chr0) || (lex->chr0 == '.' && c_digit(lex->chr1))) {
        parse_number(lex);
    } else {
        parse_operator(lex);
    }
}

zv_lexer_t *zv_lexer_new(qstr src_name, zv_reader_t reader) {
    auto *lex = m_new_obj<zv_lexer_t>();
    lex->source_name = src_name;
    lex->reader = reader;
    lex->line = 1;
    // The three next_char calls below each add 1 while chr0 is still end of input, so the column
    // goes from -2 through -1 and 0 to 1 for the first character.
    lex->column = size_t(-2);
    lex->emit_dent = 0;
    lex->nested_bracket_level = 0;
    lex->alloc_indent_level = 10;
    lex->num_indent_level = 1;
    lex->indent_level = static_cast<uint16_t *>(m_malloc(10 * sizeof(uint16_t)));
    lex->indent_level[0] = 0;
    vstr_init(&lex->vstr, 32);
    vstr_init(&lex->fstring_args, 0);
    lex->fstring_args_idx = 0;
    // The window starts as end of input, so an empty source stays empty (no newline).
    lex->chr0 = lex->chr1 = lex->chr2 = CUR_EOF;
    next_char(lex);
    next_char(lex);
    next_char(lex);
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        zv_lexer_to_next(lex);
        nlr_pop();
    } else {
        // Freeing also closes the reader. The exception is then passed on to the next handler out.
        zv_lexer_free(lex);  // the caller never got it
        nlr_jump(nlr.ret_val);
    }
    // A first token away from column 1 has its kind replaced by an indent. A leading blank or
    // comment line arrives as NEWLINE and is exempt, since the newline branch has already measured
    // the line after it.
    if (lex->tok_column != 1 && lex->tok_kind != ZV_TOKEN_NEWLINE) {
        lex->tok_kind = ZV_TOKEN_INDENT;  // the parser reports the unexpected indent
    }
    return lex;
}

zv_lexer_t *zv_lexer_new_from_str_len(qstr src_name, const char *str, size_t len, size_t free_len) {
    zv_reader_t reader;
    zv_reader_new_mem(&reader, reinterpret_cast<const byte *>(str), len, free_len);
    // The reader is copied into the lexer, which closes it in zv_lexer_free.
    return zv_lexer_new(src_name, reader);
}

zv_lexer_t *zv_lexer_new_from_file(qstr filename) {
    zv_reader_t reader;
    zv_reader_new_file(&reader, filename);
    return zv_lexer_new(filename, reader);
}

// Accepts null. The lexer's own block goes last because the reader, buffers and indent array are
// reached through it.
void zv_lexer_free(zv_lexer_t *lex) {
    if (lex == nullptr) {
        return;
    }
    lex->reader.close(lex->reader.data);
    vstr_clear(&lex->vstr);
    vstr_clear(&lex->fstring_args);
    m_free(lex->indent_level);
    m_free(lex);
}

void zv_lexer_raise_syntax_error(const zv_lexer_t *lex, const zv_obj_type_t *type, zv_rom_error_text_t msg) {
    zv_lexer_raise_at(lex, zv_obj_new_exception_msg(type, msg));
}

// The traceback entry uses the line where the current token starts, not where reading has got to.
// The lexer is not freed here, so its owner must still release it when the exception passes.
void zv_lexer_raise_at(const zv_lexer_t *lex, zv_obj_t exc) {
    zv_obj_exception_add_traceback(exc, lex->source_name, lex->tok_line, ZV_QSTR_NULL);
    zv_raise_o(exc);
}
