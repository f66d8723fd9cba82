// Encoding and decoding of the bytecode's pieces: var-ints, jumps, the prelude and
// the line-number table.
#include "py/bc.h"

namespace {

// Maps opcode bytes to names and operand layouts, and converts the variable-length parts of a
// function's data block to and from bytes. Decoders that take a pointer to the read position leave
// it just past what they read, so calls can be chained; zv_bc_prelude_decode relies on this to
// walk signature, size header and names in order. Most formats here mark a further byte with bit 7
// and carry no length, so decoding must start on the first byte of an item. Each encoder and its
// decoder share a bit layout and have to change together.
struct opcode_info_t {
    const char *name;
    zv_bc_operands_t operands;
};

using K = zv_bc_operands_t;

// Position is the opcode: entry i describes 0x10 + i, so the order must match the enum in bc.h,
// and an insertion would rename everything after it.
constexpr opcode_info_t kNamed[] = {
    {"LOAD_CONST_STRING", K::qstr}, {"LOAD_NAME", K::qstr}, {"LOAD_GLOBAL", K::qstr},
    {"LOAD_ATTR", K::qstr}, {"LOAD_METHOD", K::qstr}, {"LOAD_SUPER_METHOD", K::qstr},
    {"STORE_NAME", K::qstr}, {"STORE_GLOBAL", K::qstr}, {"STORE_ATTR", K::qstr},
    {"DELETE_NAME", K::qstr}, {"DELETE_GLOBAL", K::qstr}, {"IMPORT_NAME", K::qstr},
    {"IMPORT_FROM", K::qstr},  // 0x10..0x1c
};
constexpr opcode_info_t kMid[] = {
    {"MAKE_CLOSURE", K::child_byte}, {"MAKE_CLOSURE_DEFARGS", K::child_byte},
    {"LOAD_CONST_SMALL_INT", K::sint}, {"LOAD_CONST_OBJ", K::obj}, {"LOAD_FAST_N", K::uint},
    {"LOAD_DEREF", K::uint}, {"STORE_FAST_N", K::uint}, {"STORE_DEREF", K::uint},
    {"DELETE_FAST", K::uint}, {"DELETE_DEREF", K::uint}, {"BUILD_TUPLE", K::uint},
    {"BUILD_LIST", K::uint}, {"BUILD_MAP", K::uint}, {"BUILD_SET", K::uint},
    {"BUILD_SLICE", K::uint}, {"STORE_COMP", K::uint}, {"UNPACK_SEQUENCE", K::uint},
    {"UNPACK_EX", K::uint}, {"MAKE_FUNCTION", K::child}, {"MAKE_FUNCTION_DEFARGS", K::child},
    {"CALL_FUNCTION", K::uint}, {"CALL_FUNCTION_VAR_KW", K::uint}, {"CALL_METHOD", K::uint},
    {"CALL_METHOD_VAR_KW", K::uint},  // 0x20..0x37
};
// The null entry holds the unassigned value 0x41, which keeps JUMP at 0x42.
constexpr opcode_info_t kJumps[] = {
    {"UNWIND_JUMP", K::jump_signed_byte}, {nullptr, K::invalid}, {"JUMP", K::jump_signed},
    {"POP_JUMP_IF_TRUE", K::jump_signed}, {"POP_JUMP_IF_FALSE", K::jump_signed},
    {"JUMP_IF_TRUE_OR_POP", K::jump_unsigned}, {"JUMP_IF_FALSE_OR_POP", K::jump_unsigned},
    {"SETUP_WITH", K::jump_unsigned}, {"SETUP_EXCEPT", K::jump_unsigned},
    {"SETUP_FINALLY", K::jump_unsigned}, {"POP_EXCEPT_JUMP", K::jump_unsigned},
    {"FOR_ITER", K::jump_unsigned},  // 0x40..0x4b
};
// The two null entries stand for 0x60 and 0x61, so that STORE_MAP lands on 0x62.
constexpr opcode_info_t kPlain[] = {
    {"LOAD_CONST_FALSE", K::none}, {"LOAD_CONST_NONE", K::none}, {"LOAD_CONST_TRUE", K::none},
    {"LOAD_NULL", K::none}, {"LOAD_BUILD_CLASS", K::none}, {"LOAD_SUBSCR", K::none},
    {"STORE_SUBSCR", K::none}, {"DUP_TOP", K::none}, {"DUP_TOP_TWO", K::none},
    {"POP_TOP", K::none}, {"ROT_TWO", K::none}, {"ROT_THREE", K::none},
    {"WITH_CLEANUP", K::none}, {"END_FINALLY", K::none}, {"GET_ITER", K::none},
    {"GET_ITER_STACK", K::none}, {nullptr, K::invalid}, {nullptr, K::invalid},
    {"STORE_MAP", K::none}, {"RETURN_VALUE", K::none}, {"RAISE_LAST", K::none},
    {"RAISE_OBJ", K::none}, {"RAISE_FROM", K::none}, {"YIELD_VALUE", K::none},
    {"YIELD_FROM", K::none}, {"IMPORT_STAR", K::none},  // 0x50..0x69
};

constexpr opcode_info_t kInvalid = {nullptr, K::invalid};

// Looks the opcode up by range. The multi opcodes carry their value or slot in the opcode byte
// itself, so a whole range shares one entry with no operands. Gaps such as 0xd4..0xd6 fall through
// to kInvalid. The result is a reference, which is why the local table is static.
const opcode_info_t &info_of(uint8_t op) {
    static constexpr opcode_info_t multi[] = {
        {"LOAD_CONST_SMALL_INT_MULTI", K::none}, {"LOAD_FAST_MULTI", K::none},
        {"STORE_FAST_MULTI", K::none}, {"UNARY_OP_MULTI", K::none}, {"BINARY_OP_MULTI", K::none},
    };
    if (op >= 0x10 && op < 0x10 + sizeof(kNamed) / sizeof(kNamed[0])) {
        return kNamed[op - 0x10];
    }
    if (op >= 0x20 && op < 0x20 + sizeof(kMid) / sizeof(kMid[0])) {
        return kMid[op - 0x20];
    }
    if (op >= 0x40 && op < 0x40 + sizeof(kJumps) / sizeof(kJumps[0])) {
        return kJumps[op - 0x40];
    }
    if (op >= 0x50 && op < 0x50 + sizeof(kPlain) / sizeof(kPlain[0])) {
        return kPlain[op - 0x50];
    }
    if (op >= 0x70 && op <= 0xaf) {
        return multi[0];
    }
    if (op >= 0xb0 && op <= 0xbf) {
        return multi[1];
    }
    if (op >= 0xc0 && op <= 0xcf) {
        return multi[2];
    }
    if (op >= 0xd0 && op <= 0xd3) {
        return multi[3];
    }
    if (op >= 0xd7 && op <= 0xf9) {
        return multi[4];
    }
    return kInvalid;
}

}  // namespace

zv_bc_operands_t zv_bc_opcode_operands(uint8_t op) { return info_of(op).operands; }
const char *zv_bc_opcode_name(uint8_t op) { return info_of(op).name; }

zv_int_t zv_bc_decode_jump(const byte **ip, bool is_signed) {
    const byte *p = *ip;
    zv_int_t v;
    if (p[0] & 0x80) {
        // The low seven bits come first here, the reverse of the var-ints. Signed offsets are
        // stored with a bias: 0x80 0x81 gives 0x4080, less 0x4000 is 128. In the short form the
        // bias is 0x40, so 0x3e means -2.
        v = zv_int_t((p[0] & 0x7f) | (zv_uint_t(p[1]) << 7));
        if (is_signed) {
            v -= 0x4000;
        }
        *ip = p + 2;
    } else {
        v = p[0];
        if (is_signed) {
            v -= 0x40;
        }
        *ip = p + 1;
    }
    return v;
}

// --- var-ints ----------------------------------------------------------------------------

size_t zv_encode_uint_bytes(zv_uint_t value, byte *out) {
    byte groups[ZV_ENCODE_UINT_MAX_BYTES];
    size_t n = 0;
    // Groups come out lowest first but are stored highest first, hence the buffer and the reversed
    // copy. 300 splits into 0x2c and 2 and is written as 0x82 0x2c. Testing at the end lets 0
    // still produce one byte.
    do {
        groups[n++] = byte(value & 0x7f);
        value >>= 7;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i) {
        out[i] = byte(groups[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
    }
    return n;
}

size_t zv_encode_sint_bytes(zv_int_t value, byte *out) {
    byte groups[ZV_ENCODE_SINT_MAX_BYTES + 1];
    size_t n = 0;
    zv_int_t v = value;
    do {
        groups[n++] = byte(v & 0x7f);
        v >>= 7;  // arithmetic: negative values end at -1
    } while (v != 0 && v != -1);
    // The decoder sign-extends from bit 6 of the top group.
    if (value < 0 && !(groups[n - 1] & 0x40)) {
        // -65 leaves the single group 0x3f with bit 6 clear, which would read back as 63; the
        // extra group makes it 0xff 0x3f.
        groups[n++] = 0x7f;
    } else if (value >= 0 && (groups[n - 1] & 0x40)) {
        // 64 leaves 0x40, which would read back as -64; a zero group on top makes it 0x80 0x40.
        groups[n++] = 0;
    }
    for (size_t i = 0; i < n; ++i) {
        out[i] = byte(groups[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
    }
    return n;
}

void zv_encode_uint(void *env, zv_encode_alloc_t allocator, zv_uint_t value) {
    byte buf[ZV_ENCODE_UINT_MAX_BYTES];
    // Encoded locally first, because the allocator must be told the exact length.
    size_t n = zv_encode_uint_bytes(value, buf);
    byte *dest = allocator(env, n);
    for (size_t i = 0; i < n; ++i) {
        dest[i] = buf[i];
    }
}

zv_uint_t zv_decode_uint(const byte **ptr) {
    zv_uint_t v = 0;
    byte b;
    do {
        b = *(*ptr)++;
        v = (v << 7) | (b & 0x7f);
    } while (b & 0x80);
    return v;
}

zv_uint_t zv_decode_uint_value(const byte *ptr) { return zv_decode_uint(&ptr); }

// The increment happens before the test takes effect, so the final byte, with bit 7 clear, is
// skipped too.
const byte *zv_decode_uint_skip(const byte *ptr) {
    while (*ptr++ & 0x80) {
    }
    return ptr;
}

zv_int_t zv_decode_sint(const byte **ptr) {
    byte b = **ptr;
    // Starting from all ones makes the bits above the first group come out as sign bits. The work
    // is done unsigned so that the left shifts never act on a negative value.
    zv_uint_t v = (b & 0x40) ? ~zv_uint_t(0) : 0;
    do {
        b = *(*ptr)++;
        v = (v << 7) | (b & 0x7f);
    } while (b & 0x80);
    return zv_int_t(v);
}

// --- prelude -------------------------------------------------------------------------------

namespace {
// Bits beyond the word (a long run of zero groups for another field) contribute nothing.
inline size_t shifted(unsigned bits, unsigned shift) {
    // Shifting by the word's width or more is undefined in C++, so that case has to be caught.
    return shift < 8 * sizeof(size_t) ? size_t(bits) << shift : 0;
}
}  // namespace

size_t zv_bc_encode_signature(const zv_bc_signature_t *sig, byte *out) {
    // Stored less one, since n_state is at least 1; a zero here would wrap to the largest size_t.
    size_t S = sig->n_state - 1;
    size_t E = sig->n_exc_stack;
    size_t F = sig->scope_flags & 0x1f;
    size_t A = sig->n_pos_args;
    size_t K = sig->n_kwonly_args;
    size_t D = sig->n_def_pos_args;
    size_t n = 0;
    // The first byte has room only for S, E and A. With n_state 5 and two positional arguments it
    // is (4 << 3) | 2 = 0x22, and one default argument extends that to 0xa2 0x01.
    out[n++] = byte(((S & 0xf) << 3) | ((E & 1) << 2) | (A & 3));
    S >>= 4;
    E >>= 1;
    A >>= 2;
    while (S | E | F | A | K | D) {
        // The previous byte gets its continuation bit only now, once it is known that another
        // follows.
        out[n - 1] |= 0x80;
        out[n++] = byte(((F & 1) << 6) | ((S & 3) << 4) | ((K & 1) << 3) | ((A & 1) << 2) | ((E & 1) << 1) | (D & 1));
        S >>= 2;
        E >>= 1;
        F >>= 1;
        A >>= 1;
        K >>= 1;
        D >>= 1;
    }
    return n;
}

void zv_bc_decode_signature(const byte **ip, zv_bc_signature_t *sig) {
    byte z = *(*ip)++;
    size_t S = (z >> 3) & 0xf;
    size_t E = (z >> 2) & 1;
    size_t F = 0;
    size_t A = z & 3;
    size_t K = 0;
    size_t D = 0;
    // n counts the extension bytes from 0. The shifts of S, E and A start at 4, 1 and 2, past the
    // bits the first byte supplied, while F, K and D start at 0.
    for (unsigned n = 0; z & 0x80; ++n) {
        z = *(*ip)++;
        F |= shifted((z >> 6) & 1, n);
        S |= shifted((z >> 4) & 3, 4 + 2 * n);
        K |= shifted((z >> 3) & 1, n);
        A |= shifted((z >> 2) & 1, 2 + n);
        E |= shifted((z >> 1) & 1, 1 + n);
        D |= shifted(z & 1, n);
    }
    sig->n_state = S + 1;
    sig->n_exc_stack = E;
    sig->scope_flags = F;
    sig->n_pos_args = A;
    sig->n_kwonly_args = K;
    sig->n_def_pos_args = D;
}

size_t zv_bc_encode_size(size_t n_info, size_t n_cell, byte *out) {
    size_t n = 0;
    do {
        // Six bits of n_info go with one bit of n_cell, lowest first: sizes 10 and 2 become 0x94
        // 0x01. Each further bit of n_cell can cost a byte, so 255 cells already fill the eight of
        // ZV_BC_SIZE_HEADER_MAX_BYTES.
        byte b = byte(((n_info & 0x3f) << 1) | (n_cell & 1));
        n_info >>= 6;
        n_cell >>= 1;
        if (n_info | n_cell) {
            b |= 0x80;
        }
        out[n++] = b;
    } while (n_info | n_cell);
    return n;
}

void zv_bc_decode_size(const byte **ip, size_t *n_info, size_t *n_cell) {
    size_t I = 0;
    size_t N = 0;
    byte z;
    unsigned n = 0;
    do {
        z = *(*ip)++;
        I |= shifted((z >> 1) & 0x3f, 6 * n);
        N |= shifted(z & 1, n);
        ++n;
    } while (z & 0x80);
    *n_info = I;
    *n_cell = N;
}

void zv_bc_prelude_decode(const byte *fun_data, zv_bc_prelude_t *prelude) {
    const byte *ip = fun_data;
    zv_bc_decode_signature(&ip, &prelude->sig);
    zv_bc_decode_size(&ip, &prelude->n_info, &prelude->n_cell);
    // n_info is counted from here, so it covers the name index and argument names as well as the
    // line table. With n_info 10 and four one-byte var-ints, the table takes offsets 4..9; two
    // cells then put the opcodes at 12. The pointers stored refer into fun_data, which must
    // outlive the prelude.
    const byte *info = ip;
    prelude->qstr_block_name_idx = zv_decode_uint(&ip);
    prelude->arg_names = ip;
    for (size_t i = 0; i < prelude->sig.n_pos_args + prelude->sig.n_kwonly_args; ++i) {
        ip = zv_decode_uint_skip(ip);
    }
    prelude->line_info = ip;
    prelude->line_info_top = info + prelude->n_info;
    prelude->cell_info = prelude->line_info_top;
    prelude->opcodes = prelude->cell_info + prelude->n_cell;
}

// --- line-number table -------------------------------------------------------------------

void zv_bc_decode_line_entry(const byte **ip, size_t *bytes, size_t *lines) {
    const byte *p = *ip;
    // Short form: two bits of lines, five of bytes. Long form: three high line bits and four of
    // bytes, then the low eight line bits.
    if (p[0] & 0x80) {
        *bytes = p[0] & 0xf;
        *lines = (size_t((p[0] >> 4) & 7) << 8) | p[1];
        *ip = p + 2;
    } else {
        *bytes = p[0] & 0x1f;
        *lines = (p[0] >> 5) & 3;
        *ip = p + 1;
    }
}

size_t zv_bc_encode_line_step(size_t *bytes_to_skip, size_t *lines_to_skip, byte *out) {
    size_t bytes = *bytes_to_skip;
    size_t lines = *lines_to_skip;
    // Up to 6 lines fit in two short entries, no longer than one long entry, and the long form
    // cannot hold more than 15 bytes. For 40 bytes and 5 lines, successive calls write 0x1f, 0x69
    // and 0x40.
    if (lines <= 6 || bytes > 15) {
        size_t b = bytes < 31 ? bytes : 31;
        // Bytes are consumed before lines, so a line starts where its code starts.
        size_t l = b < bytes ? 0 : (lines < 3 ? lines : 3);
        out[0] = byte((l << 5) | b);
        *bytes_to_skip = bytes - b;
        *lines_to_skip = lines - l;
        return 1;
    }
    // Eleven bits of lines fit, so any excess over 2047 stays for the next call. 4 bytes and 300
    // lines give 0x94 0x2c.
    size_t l = lines < 2047 ? lines : 2047;
    out[0] = byte(0x80 | ((l >> 8) << 4) | bytes);
    out[1] = byte(l & 0xff);
    *bytes_to_skip = 0;
    *lines_to_skip = lines - l;
    return 2;
}

size_t zv_bc_get_source_line(const byte *line_info, const byte *line_info_top, size_t bc_offset) {
    size_t line = 1;
    while (line_info < line_info_top) {
        size_t b;
        size_t l;
        zv_bc_decode_line_entry(&line_info, &b, &l);
        if (bc_offset >= b) {
            bc_offset -= b;
            line += l;
        } else {
            break;
        }
    }
    return line;
}
