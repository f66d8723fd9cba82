// Compiled-module files: writer and loader.
//
// The loader reads outside input, so every count and index is checked against what
// has been read (and the function data against its own tables) before anything is
// built from it: a malformed file ends in ValueError, never in a read past the data
// or in bytecode that would index outside its tables.
#include "py/persistentcode.h"

#include <cmath>
#include <cstring>

#include "py/bc.h"
#include "py/malloc.h"
#include "py/messages.h"
#include "py/nlr.h"
#include "py/objcomplex.h"
#include "py/objstr.h"
#include "py/objtuple.h"
#include "py/parsenum.h"
#include "py/qstr.h"
#include "py/runtime_raise.h"
#include "py/scope.h"
#include "py/stackctrl.h"
#include "py/vstr.h"

namespace {

// Nesting bounds: the compiler's own limits are far below these, so only a hostile
// file reaches them (and would otherwise recurse the C stack away).
constexpr unsigned kMaxTupleDepth = 32;
// Depth counts from 0 at the module's own code, so levels 0 to 63 load and level 64 raises.
// load_raw_code also checks the C stack on each level.
constexpr unsigned kMaxCodeDepth = 64;
// Frame sizes beyond this are no program the compiler would emit.
constexpr size_t kMaxState = 0xffff;

[[noreturn]] void raise_incompatible() { zv_raise_ValueError(ZV_ERROR_TEXT("incompatible .zvb file")); }

// ---- reading -----------------------------------------------------------------------

struct reader_close_t {
    // Must stay the first member: close_reader gets the node's address and casts it back to the
    // whole struct.
    nlr_jump_callback_node_t node;
    zv_reader_t *reader;
};

// Runs as a jump callback, so the reader is closed when an exception unwinds past zv_raw_code_load
// as well as on success.
void close_reader(void *p) {
    zv_reader_t *r = static_cast<reader_close_t *>(p)->reader;
    r->close(r->data);
}

// The end of input raises here, so callers need no check of their own. The one place that expects
// the end, after the last function, calls readbyte directly.
byte read_byte(zv_reader_t *r) {
    zv_uint_t b = r->readbyte(r->data);
    if (b == ZV_READER_EOF) {
        raise_incompatible();  // truncated
    }
    return byte(b);
}

void read_bytes(zv_reader_t *r, byte *buf, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        buf[i] = read_byte(r);
    }
}

// Seven bits per byte, highest group first, with the top bit set on all but the last byte: 0x81
// 0x00 gives 1, then (1 << 7) | 0 = 128. The test comes before the shift, while the bits about to
// be lost are still there.
size_t read_uint(zv_reader_t *r) {
    size_t v = 0;
    for (;;) {
        byte b = read_byte(r);
        if (v >> (8 * sizeof(size_t) - 7) != 0) {
            raise_incompatible();  // more than a word
        }
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80)) {
            return v;
        }
    }
}

qstr load_qstr(zv_reader_t *r) {
    size_t v = read_uint(r);
    // The low bit tells the two forms apart: 11 is entry 5 of the static pool, while 6 announces a
    // text of 3 bytes. zv_raw_code_save writes the same encoding.
    if (v & 1) {
        qstr q = v >> 1;
        if (q == ZV_QSTR_NULL || q >= zv_qstr_const_pool_static.len) {
            raise_incompatible();
        }
        return q;
    }
    size_t len = v >> 1;
    // Checked before any text is read, because the stack buffer holds just QSTR_MAX_LEN bytes and
    // the zero byte.
    if (len > QSTR_MAX_LEN) {
        raise_incompatible();
    }
    char buf[QSTR_MAX_LEN + 1];
    read_bytes(r, reinterpret_cast<byte *>(buf), len + 1);  // the text and its zero byte
    if (!utf8_check(reinterpret_cast<const byte *>(buf), len)) {
        raise_incompatible();
    }
    return qstr_from_strn(buf, len);
}

// Text of a str, bytes or number constant: heap copy with its terminating zero read.
byte *read_text(zv_reader_t *r, size_t len) {
    byte *buf = m_new<byte>(len + 1);
    read_bytes(r, buf, len + 1);
    buf[len] = 0;
    return buf;
}

// One optional sign, then at least one digit; empty text and a lone sign are refused.
bool is_decimal_int_text(const byte *s, size_t len) {
    size_t i = (len > 0 && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i == len) {
        return false;
    }
    for (; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

// A type byte comes first. The singletons have nothing after it, a tuple has a count and its
// items, and the remaining types have a length, that many bytes of text and a zero byte.
zv_obj_t load_obj(zv_reader_t *r, unsigned depth) {
    byte type = read_byte(r);
    switch (type) {
        case ZV_PERSISTENT_OBJ_NONE:
            return zv_const_none;
        case ZV_PERSISTENT_OBJ_FALSE:
            return zv_const_false;
        case ZV_PERSISTENT_OBJ_TRUE:
            return zv_const_true;
        case ZV_PERSISTENT_OBJ_ELLIPSIS:
            return zv_const_ellipsis;
        case ZV_PERSISTENT_OBJ_TUPLE: {
            // The outermost tuple has depth 0, so 32 levels load and a 33rd raises, before its
            // count is read.
            if (depth >= kMaxTupleDepth) {
                raise_incompatible();
            }
            size_t n = read_uint(r);
            zv_obj_t t = zv_obj_new_tuple(n, nullptr);
            size_t len;
            zv_obj_t *items;
            zv_obj_tuple_get(t, &len, &items);
            for (size_t i = 0; i < n; ++i) {
                items[i] = load_obj(r, depth + 1);
            }
            return t;
        }
        case ZV_PERSISTENT_OBJ_STR:
        case ZV_PERSISTENT_OBJ_BYTES:
        case ZV_PERSISTENT_OBJ_INT:
        case ZV_PERSISTENT_OBJ_FLOAT:
        case ZV_PERSISTENT_OBJ_COMPLEX:
            break;
        default:
            raise_incompatible();
    }
    size_t len = read_uint(r);
    // The zero byte is still consumed, or the next item would start one byte early. The shared
    // empty object is returned in place of a new one.
    if (type == ZV_PERSISTENT_OBJ_BYTES && len == 0) {
        read_byte(r);
        return ZV_OBJ_FROM_PTR(&zv_const_empty_bytes_obj);
    }
    byte *text = read_text(r, len);
    zv_obj_t o;
    const char *s = reinterpret_cast<const char *>(text);
    switch (type) {
        case ZV_PERSISTENT_OBJ_STR:
            if (!utf8_check(text, len)) {
                raise_incompatible();
            }
            o = zv_obj_new_str(s, len);
            break;
        case ZV_PERSISTENT_OBJ_BYTES:
            o = zv_obj_new_bytes(text, len);
            break;
        case ZV_PERSISTENT_OBJ_INT:
            // Base 10 only: the integer parser would also take spaces and underscores.
            if (!is_decimal_int_text(text, len)) {
                zv_raise_ValueError(ZV_ERROR_TEXT("invalid syntax for integer"));
            }
            o = zv_parse_num_integer(s, len, 10, nullptr);
            break;
        default:
            o = zv_parse_num_decimal(s, len, type == ZV_PERSISTENT_OBJ_COMPLEX, false, nullptr);
            break;
    }
    // The text buffer is released here, so no object built above may keep a pointer into it.
    m_free(text);
    return o;
}

// ---- checking function data ----------------------------------------------------------

struct span_t {
    const byte *p;
    const byte *end;
};

// The bounded counterpart of read_uint, for data already in memory: it reports failure instead of
// raising and leaves *out untouched then. The end is tested before each byte, so a number cut off
// by the end of its span fails.
bool get_uint(span_t *s, size_t *out) {
    size_t v = 0;
    for (;;) {
        if (s->p >= s->end || v >> (8 * sizeof(size_t) - 7) != 0) {
            return false;
        }
        byte b = *s->p++;
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80)) {
            *out = v;
            return true;
        }
    }
}

// Skips a run of continuation-flagged bytes ending in one without the flag.
bool skip_flagged(span_t *s) {
    for (;;) {
        if (s->p >= s->end) {
            return false;
        }
        if (!(*s->p++ & 0x80)) {
            return true;
        }
    }
}

// Instructions after which control does not simply continue with the next one. A conditional jump
// must not be added, since it falls through when not taken and could then run off the end of the
// block.
bool is_terminal(uint8_t op) {
    return op == ZV_BC_RETURN_VALUE || op == ZV_BC_RAISE_LAST || op == ZV_BC_RAISE_OBJ || op == ZV_BC_RAISE_FROM ||
           op == ZV_BC_JUMP || op == ZV_BC_UNWIND_JUMP || op == ZV_BC_POP_EXCEPT_JUMP || op == ZV_BC_END_FINALLY;
}

// Opcodes whose plain number operand is an index into the frame's locals. A new opcode of that
// sort has to be listed here, or check_fun_data will not compare its operand with n_state.
bool uses_local_slot(uint8_t op) {
    return op == ZV_BC_LOAD_FAST_N || op == ZV_BC_STORE_FAST_N || op == ZV_BC_DELETE_FAST ||
           op == ZV_BC_LOAD_DEREF || op == ZV_BC_STORE_DEREF || op == ZV_BC_DELETE_DEREF;
}

// The prelude and every instruction of one function stay inside its data, and
// every table index and local slot inside its table or frame.
bool check_fun_data(const byte *data, size_t len, size_t n_qstr, size_t n_obj, size_t n_children) {
    // Walks the data once in layout order: signature, size header, info block, cell slots,
    // instructions. Each part depends on numbers decoded from earlier ones, so the order is fixed.
    span_t s = {data, data + len};
    const byte *sig_start = s.p;
    // The decoder takes no end pointer, so the whole run of bytes is found and its length limited
    // before decoding. The size header below is handled the same way.
    if (!skip_flagged(&s) || size_t(s.p - sig_start) > ZV_BC_SIGNATURE_MAX_BYTES) {
        return false;
    }
    zv_bc_signature_t sig;
    const byte *ip = sig_start;
    zv_bc_decode_signature(&ip, &sig);
    // Arguments are counted against the frame's slots and defaults against the positional
    // arguments. The limits on both state sizes come first.
    if (sig.n_state > kMaxState || sig.n_exc_stack > kMaxState ||
        sig.n_pos_args + sig.n_kwonly_args > sig.n_state || sig.n_def_pos_args > sig.n_pos_args) {
        return false;
    }
    const byte *size_start = s.p;
    if (!skip_flagged(&s) || size_t(s.p - size_start) > ZV_BC_SIZE_HEADER_MAX_BYTES) {
        return false;
    }
    size_t n_info;
    size_t n_cell;
    ip = size_start;
    zv_bc_decode_size(&ip, &n_info, &n_cell);
    if (n_info > size_t(s.end - s.p)) {
        return false;
    }
    // A span of its own keeps the name indexes inside the n_info bytes; without it, a short info
    // block would let them run on into the cells or opcodes.
    span_t info = {s.p, s.p + n_info};
    size_t idx;
    if (!get_uint(&info, &idx) || idx >= n_qstr) {
        return false;
    }
    // One name index for each positional and keyword-only argument, following the index checked
    // above.
    for (size_t i = 0; i < sig.n_pos_args + sig.n_kwonly_args; ++i) {
        if (!get_uint(&info, &idx) || idx >= n_qstr) {
            return false;
        }
    }
    // The rest of the info block is entries of two bytes when the top bit is set and one byte
    // otherwise. 0x85 0x10 0x20 is thus two entries, and a two-byte entry may not start on the
    // last byte.
    while (info.p < info.end) {
        info.p += (*info.p & 0x80) ? 2 : 1;
        if (info.p > info.end) {
            return false;
        }
    }
    s.p = info.end;
    if (n_cell > size_t(s.end - s.p)) {
        return false;
    }
    // Each cell byte is a local slot number, so it must lie below n_state.
    for (size_t i = 0; i < n_cell; ++i) {
        if (s.p[i] >= sig.n_state) {
            return false;
        }
    }
    s.p += n_cell;
    const byte *opcodes = s.p;
    uint8_t last = 0;
    while (s.p < s.end) {
        uint8_t op = *s.p++;
        last = op;
        // These opcodes carry the slot number in the opcode itself, so the operand switch below
        // never sees it and it is checked here.
        if (op >= ZV_BC_LOAD_FAST_MULTI && op < ZV_BC_LOAD_FAST_MULTI + ZV_BC_FAST_MULTI_NUM) {
            if (size_t(op - ZV_BC_LOAD_FAST_MULTI) >= sig.n_state) return false;
        } else if (op >= ZV_BC_STORE_FAST_MULTI && op < ZV_BC_STORE_FAST_MULTI + ZV_BC_FAST_MULTI_NUM) {
            if (size_t(op - ZV_BC_STORE_FAST_MULTI) >= sig.n_state) return false;
        }
        switch (zv_bc_opcode_operands(op)) {
            case zv_bc_operands_t::invalid:
                return false;
            case zv_bc_operands_t::none:
                break;
            case zv_bc_operands_t::qstr:
                if (!get_uint(&s, &idx) || idx >= n_qstr) return false;
                break;
            case zv_bc_operands_t::uint:
                if (!get_uint(&s, &idx)) return false;
                // Of the plain number operands, those that name a local slot are held below
                // n_state.
                if (uses_local_slot(op) && idx >= sig.n_state) return false;
                break;
            // A signed number is no table index, so it is stepped over without being decoded.
            case zv_bc_operands_t::sint:
                if (!skip_flagged(&s)) return false;
                break;
            case zv_bc_operands_t::obj:
                if (!get_uint(&s, &idx) || idx >= n_obj) return false;
                break;
            case zv_bc_operands_t::child:
            case zv_bc_operands_t::child_byte:
                if (!get_uint(&s, &idx) || idx >= n_children) return false;
                // This form has one more byte after the child index, which must be present and is
                // skipped so that the next opcode is read from the right place.
                if (zv_bc_operands_t(zv_bc_opcode_operands(op)) == zv_bc_operands_t::child_byte) {
                    if (s.p >= s.end) return false;
                    ++s.p;
                }
                break;
            case zv_bc_operands_t::jump_signed:
            case zv_bc_operands_t::jump_unsigned:
            case zv_bc_operands_t::jump_signed_byte: {
                zv_bc_operands_t k = zv_bc_opcode_operands(op);
                // A jump operand is one byte, or two when the first has its top bit set. The
                // decoder is given no end, so both bytes must be known to exist first.
                if (s.p >= s.end || ((*s.p & 0x80) && s.end - s.p < 2)) return false;
                zv_int_t off = zv_bc_decode_jump(&s.p, k != zv_bc_operands_t::jump_unsigned);
                zv_int_t target = zv_int_t(s.p - opcodes) + off;
                if (target < 0 || target >= zv_int_t(s.end - opcodes)) return false;
                // The extra byte is skipped after the target is computed, so the offset counts
                // from the end of the jump operand and not from the end of the instruction.
                if (k == zv_bc_operands_t::jump_signed_byte) {
                    if (s.p >= s.end) return false;
                    ++s.p;
                }
                break;
            }
        }
    }
    // Running off the end would execute whatever follows the block.
    return s.p == s.end && is_terminal(last);
}

// Reads the function's own bytes, then its children recursively, and only then checks the bytes,
// because child indexes can be judged only once n_children is known. Both constant tables must
// already be filled with their lengths set, as the check compares indexes against them.
zv_raw_code_t *load_raw_code(zv_reader_t *r, const zv_module_constants_t *consts, unsigned depth) {
    zv_cstack_check();
    if (depth >= kMaxCodeDepth) {
        raise_incompatible();
    }
    size_t kind_len = read_uint(r);
    // The first number packs three things: the code kind in the low two bits, a children flag
    // worth 4, and the length above. 20 bytes of bytecode with children give 20 * 8 + 4 = 164.
    if ((kind_len & 3) != 0) {
        raise_incompatible();  // native code of some kind
    }
    bool has_children = (kind_len & 4) != 0;
    size_t len = kind_len >> 3;
    byte *fun_data = m_new<byte>(len);
    read_bytes(r, fun_data, len);
    size_t n_children = 0;
    zv_raw_code_t **children = nullptr;
    if (has_children) {
        n_children = read_uint(r);
        if (n_children > 0xffff) {
            raise_incompatible();
        }
        children = m_new<zv_raw_code_t *>(n_children);
        // Cleared before the recursion starts, so that while children are loading the array holds
        // only null or finished entries.
        for (size_t i = 0; i < n_children; ++i) {
            children[i] = nullptr;
        }
        for (size_t i = 0; i < n_children; ++i) {
            children[i] = load_raw_code(r, consts, depth + 1);
        }
    }
    if (!check_fun_data(fun_data, len, consts->qstr_table_len, consts->obj_table_len, n_children)) {
        raise_incompatible();
    }
    // Decoded again because check_fun_data keeps its copy to itself; here just the scope flags are
    // needed.
    const byte *ip = fun_data;
    zv_bc_signature_t sig;
    zv_bc_decode_signature(&ip, &sig);
    zv_raw_code_t *rc = zv_emit_glue_new_raw_code();
    zv_emit_glue_assign_bytecode(rc, fun_data, len, children, n_children, uint16_t(sig.scope_flags));
    return rc;
}

void check_header(const byte *h) {
    if (h[0] == ZV_PERSISTENT_FOREIGN_MAGIC) {
        zv_raise_ValueError(ZV_ERROR_TEXT("compiled file from another system; compile the source for this one"));
    }
    uint8_t arch = h[2] >> 2;
    // The low two bits of the third byte are shifted out, so the sub-version is not compared for
    // bytecode. Files made for narrower small ints are accepted and those for wider ones refused.
    if (h[0] == ZV_PERSISTENT_MAGIC && h[1] == ZV_PERSISTENT_VERSION && arch == 0 &&
        h[3] <= ZV_PERSISTENT_SMALL_INT_BITS) {
        return;
    }
    // This test only picks a more telling message; a header that gets here ends in ValueError
    // either way.
    if ((h[2] & 0xbc) != 0 && (h[2] & 3) == 3 && h[3] <= ZV_PERSISTENT_SMALL_INT_BITS) {
        zv_raise_ValueError(ZV_ERROR_TEXT("native code in .zvb file not supported"));
    }
    raise_incompatible();
}

// ---- writing ---------------------------------------------------------------------------

void put_bytes(const zv_print_t *print, const void *data, size_t len) {
    print->print_strn(print->data, static_cast<const char *>(data), len);
}

void put_byte(const zv_print_t *print, byte b) { put_bytes(print, &b, 1); }

void put_uint(const zv_print_t *print, size_t v) {
    byte buf[ZV_ENCODE_UINT_MAX_BYTES];
    put_bytes(print, buf, zv_encode_uint_bytes(v, buf));
}

// The length leaves out the final zero byte, which read_text accounts for by reading len + 1
// bytes.
void put_text(const zv_print_t *print, const void *data, size_t len) {
    put_uint(print, len);
    put_bytes(print, data, len);
    put_byte(print, 0);
}

// The text is built in a temporary buffer first because its length has to be written ahead of it.
void put_repr(const zv_print_t *print, zv_obj_t o, const char *suffix) {
    vstr_t v;
    zv_print_t vp;
    vstr_init_print(&v, 16, &vp);
    zv_obj_print_helper(&vp, o, PRINT_REPR);
    vstr_add_str(&v, suffix);
    put_text(print, v.buf, v.len);
    vstr_clear(&v);
}

[[noreturn]] void raise_cant_save() { zv_raise_ValueError(ZV_ERROR_TEXT("can't save this constant in a .zvb file")); }

void save_obj(const zv_print_t *print, zv_obj_t o) {
    // Singletons are recognised by identity before any type test. Every branch must write the
    // layout that load_obj expects for its type byte.
    if (o == zv_const_none) {
        put_byte(print, ZV_PERSISTENT_OBJ_NONE);
    } else if (o == zv_const_false) {
        put_byte(print, ZV_PERSISTENT_OBJ_FALSE);
    } else if (o == zv_const_true) {
        put_byte(print, ZV_PERSISTENT_OBJ_TRUE);
    } else if (o == zv_const_ellipsis) {
        put_byte(print, ZV_PERSISTENT_OBJ_ELLIPSIS);
    } else if (zv_obj_is_int(o)) {
        put_byte(print, ZV_PERSISTENT_OBJ_INT);
        put_repr(print, o, "");
    } else if (zv_obj_is_float(o)) {
        put_byte(print, ZV_PERSISTENT_OBJ_FLOAT);
        put_repr(print, o, "");
    } else if (zv_obj_is_complex(o)) {
        zv_float_t real;
        zv_float_t imag;
        zv_obj_complex_get(o, &real, &imag);
        // The text is one number: only a pure imaginary (positive zero real) survives.
        if (real != 0 || std::signbit(real)) {
            raise_cant_save();
        }
        put_byte(print, ZV_PERSISTENT_OBJ_COMPLEX);
        // The imaginary part is written as a float with j appended, so 1.5 becomes 1.5j. load_obj
        // passes allow_imag for this type, and the parser then supplies a real part of zero.
        put_repr(print, zv_obj_new_float(imag), "j");
    } else if (zv_obj_is_exact_type(o, &zv_type_tuple)) {
        size_t n;
        zv_obj_t *items;
        zv_obj_tuple_get(o, &n, &items);
        put_byte(print, ZV_PERSISTENT_OBJ_TUPLE);
        put_uint(print, n);
        for (size_t i = 0; i < n; ++i) {
            save_obj(print, items[i]);
        }
    } else if (zv_obj_is_str(o) || zv_obj_is_exact_type(o, &zv_type_bytes)) {
        put_byte(print, zv_obj_is_str(o) ? ZV_PERSISTENT_OBJ_STR : ZV_PERSISTENT_OBJ_BYTES);
        size_t len;
        const byte *data = zv_obj_str_get_data(o, &len);
        put_text(print, data, len);
    } else {
        raise_cant_save();
    }
}

void save_raw_code(const zv_print_t *print, const zv_raw_code_t *rc) {
    // The length must survive a shift by three, which makes room for the kind bits and the
    // children flag.
    if (rc->kind != ZV_CODE_BYTECODE || rc->fun_data_len > (~size_t(0) >> 3)) {
        zv_raise_ValueError(ZV_ERROR_TEXT("only bytecode can be saved"));
    }
    bool has_children = rc->n_children > 0;
    // Bytecode is kind 0 in the low two bits, so nothing needs to be added for it. The child count
    // follows the function data and is written only when the flag is set, as load_raw_code
    // expects.
    put_uint(print, (rc->fun_data_len << 3) | (has_children ? 4 : 0));
    put_bytes(print, rc->fun_data, rc->fun_data_len);
    if (has_children) {
        put_uint(print, rc->n_children);
        for (size_t i = 0; i < rc->n_children; ++i) {
            save_raw_code(print, rc->children[i]);
        }
    }
}

}  // namespace

// cm->context must be set by the caller, as the tables are installed there during loading. cm->rc
// is assigned last, once the whole input has been accepted.
void zv_raw_code_load(zv_reader_t *reader, zv_compiled_module_t *cm) {
    reader_close_t closer;
    closer.reader = reader;
    // Registered before the first read, so a failure at any later point still closes the reader.
    nlr_push_jump_callback(&closer.node, close_reader);
    byte header[4];
    read_bytes(reader, header, sizeof(header));
    check_header(header);
    size_t n_qstr = read_uint(reader);
    size_t n_obj = read_uint(reader);
    // Entry 0 (the source name) must exist; both lengths are 16-bit in the context.
    if (n_qstr == 0 || n_qstr > 0xffff || n_obj > 0xffff) {
        raise_incompatible();
    }
    // Both tables share one block, and the 16-bit entries are rounded up to a whole number of
    // object words to align what follows. With 8-byte objects, 3 entries take 6 bytes and the
    // object table starts at byte 8.
    size_t qstr_bytes = (n_qstr * sizeof(uint16_t) + sizeof(zv_obj_t) - 1) / sizeof(zv_obj_t) * sizeof(zv_obj_t);
    byte *block = static_cast<byte *>(m_malloc(qstr_bytes + n_obj * sizeof(zv_obj_t)));
    std::memset(block, 0, qstr_bytes + n_obj * sizeof(zv_obj_t));
    zv_module_constants_t *consts = &cm->context->constants;
    consts->qstr_table = reinterpret_cast<uint16_t *>(block);
    consts->obj_table = reinterpret_cast<zv_obj_t *>(block + qstr_bytes);
    // Each length stays 0 until its table is completely filled, so a partly loaded table is never
    // advertised as usable.
    consts->qstr_table_len = 0;
    consts->obj_table_len = 0;
    for (size_t i = 0; i < n_qstr; ++i) {
        consts->qstr_table[i] = qstr_to_u16(load_qstr(reader));
    }
    consts->qstr_table_len = uint16_t(n_qstr);
    for (size_t i = 0; i < n_obj; ++i) {
        consts->obj_table[i] = load_obj(reader, 0);
    }
    consts->obj_table_len = uint16_t(n_obj);
    // Comes after both lengths are set, because check_fun_data measures every index against them.
    zv_raw_code_t *rc = load_raw_code(reader, consts, 0);
    // Trailing bytes mean the counts did not describe the file.
    if (reader->readbyte(reader->data) != ZV_READER_EOF) {
        raise_incompatible();
    }
    // Passing true runs close_reader as the callback is removed, which closes the reader on the
    // successful path.
    nlr_pop_jump_callback(true);
    cm->rc = rc;
}

// The reader can live in this frame because zv_raw_code_load has closed it by the time it returns
// or raises; closing it here again would be a second close.
void zv_raw_code_load_mem(const byte *buf, size_t len, zv_compiled_module_t *cm) {
    zv_reader_t reader;
    zv_reader_new_mem(&reader, buf, len, 0);
    zv_raw_code_load(&reader, cm);
}

void zv_raw_code_load_file(qstr filename, zv_compiled_module_t *cm) {
    zv_reader_t reader;
    zv_reader_new_file(&reader, filename);
    zv_raw_code_load(&reader, cm);
}

// The sections go out in the order in which zv_raw_code_load reads them: header, both counts,
// strings, objects, code. The counts come together before either table because the loader
// allocates one block for both.
void zv_raw_code_save(const zv_compiled_module_t *cm, const zv_print_t *print) {
    const byte header[4] = {ZV_PERSISTENT_MAGIC, ZV_PERSISTENT_VERSION, ZV_PERSISTENT_SUB_VERSION,
        ZV_PERSISTENT_SMALL_INT_BITS};
    put_bytes(print, header, sizeof(header));
    const zv_module_constants_t *consts = &cm->context->constants;
    put_uint(print, consts->qstr_table_len);
    put_uint(print, consts->obj_table_len);
    for (size_t i = 0; i < consts->qstr_table_len; ++i) {
        qstr q = consts->qstr_table[i];
        // Static strings are saved as their pool index, which means something only to a loader
        // with the same static pool. Other strings go out as text, and the loader interns them
        // again under whatever id they get there.
        if (q != ZV_QSTR_NULL && q < zv_qstr_const_pool_static.len) {
            put_uint(print, (q << 1) | 1);
        } else {
            size_t len;
            const byte *data = qstr_data(q, &len);
            // Doubling the length leaves the low bit clear, which marks the text form for
            // load_qstr.
            put_uint(print, len << 1);
            put_bytes(print, data, len);
            put_byte(print, 0);
        }
    }
    for (size_t i = 0; i < consts->obj_table_len; ++i) {
        save_obj(print, consts->obj_table[i]);
    }
    save_raw_code(print, cm->rc);
}
