// The disassembler.
//
// With ZV_SHOWBC_HEX it also prints the dump that tools/check_bytecode.py reads:
//   zvbc qstrs=<n> consts=<n>                   once, first
//   code <path> children=<n> bytes=<n>          per raw code, parent before children
//   hex <up to 64 bytes as hex>                 the function data, in order
// Every other line is for people and is ignored by the checker.
#include "py/showbc.h"

#include "py/bc.h"

namespace {

// Prints a tree of raw codes as text, depth first. show_tree visits a node and builds its path
// name, show_one prints that node's prelude and then steps through its opcodes, and
// zv_bc_show_instruction decodes one instruction and hands back where the next begins. One byte
// pointer drives the decoding: each operand decoder moves it forward, so an operand has to be
// consumed exactly once or the rest of the listing is misread. The constants are optional, and an
// index they cannot resolve is printed as a number.
constexpr const char *kUnaryNames[] = {"POSITIVE", "NEGATIVE", "INVERT", "NOT"};
// Indexed by opcode - 0xd7, so the order here is the order of the opcodes: 0xd7 is LESS, 0xd9 is
// EQUAL.
constexpr const char *kBinaryNames[] = {
    "LESS", "MORE", "EQUAL", "LESS_EQUAL", "MORE_EQUAL", "NOT_EQUAL", "IN", "IS", "EXCEPTION_MATCH",
    "INPLACE_OR", "INPLACE_XOR", "INPLACE_AND", "INPLACE_LSHIFT", "INPLACE_RSHIFT", "INPLACE_ADD",
    "INPLACE_SUBTRACT", "INPLACE_MULTIPLY", "INPLACE_MAT_MULTIPLY", "INPLACE_FLOOR_DIVIDE",
    "INPLACE_TRUE_DIVIDE", "INPLACE_MODULO", "INPLACE_POWER", "OR", "XOR", "AND", "LSHIFT", "RSHIFT",
    "ADD", "SUBTRACT", "MULTIPLY", "MAT_MULTIPLY", "FLOOR_DIVIDE", "TRUE_DIVIDE", "MODULO", "POWER",
};
// 35 is the size of the opcode range 0xd7..0xf9 used to index the table. The check catches a
// missing or extra name but not two that are swapped.
static_assert(sizeof(kBinaryNames) / sizeof(kBinaryNames[0]) == 35);

// The bounds check lets a damaged or detached raw code still be listed: index 5 without a table
// comes out as "qstr#5".
void print_qstr_index(const zv_print_t *print, const zv_module_constants_t *consts, zv_uint_t idx) {
    if (consts != nullptr && consts->qstr_table != nullptr && idx < consts->qstr_table_len) {
        zv_printf(print, "%q", qstr(consts->qstr_table[idx]));
    } else {
        zv_printf(print, "qstr#%u", unsigned(idx));
    }
}

// Cuts the data into lines of 64 bytes, so 130 bytes give lines of 64, 64 and 2. Empty data prints
// no line at all.
void print_hex(const zv_print_t *print, const byte *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i += 64) {
        char line[4 + 128 + 1];
        size_t n = 0;
        line[n++] = 'h';
        line[n++] = 'e';
        line[n++] = 'x';
        line[n++] = ' ';
        for (size_t j = i; j < len && j < i + 64; ++j) {
            line[n++] = digits[data[j] >> 4];
            line[n++] = digits[data[j] & 0xf];
        }
        // The newline takes the last of the 133 bytes on a full line. There is no terminating
        // zero, which is why the length is passed along.
        line[n++] = '\n';
        zv_print_strn(print, line, n, 0, ' ', 0);
    }
}

void show_one(const zv_print_t *print, const zv_raw_code_t *rc, const zv_module_constants_t *consts, unsigned flags,
    const char *path) {
    // Everything below reads fun_data as a bytecode prelude, so other kinds stop here. show_tree
    // still goes on to their children.
    if (rc->kind != ZV_CODE_BYTECODE) {
        zv_printf(print, "raw code %s: not bytecode (kind %u)\n", path, unsigned(rc->kind));
        return;
    }
    if (flags & ZV_SHOWBC_HEX) {
        zv_printf(print, "code %s children=%u bytes=%u\n", path, unsigned(rc->n_children), unsigned(rc->fun_data_len));
        print_hex(print, rc->fun_data, rc->fun_data_len);
    }
    zv_bc_prelude_t pre;
    zv_bc_prelude_decode(rc->fun_data, &pre);
    zv_printf(print, "raw code %s: ", path);
    print_qstr_index(print, consts, pre.qstr_block_name_idx);
    zv_printf(print, ", %u bytes, %u children\n", unsigned(rc->fun_data_len), unsigned(rc->n_children));
    zv_printf(print, "  n_state=%u n_exc_stack=%u flags=0x%02x n_pos_args=%u n_kwonly_args=%u n_def_pos_args=%u\n",
        unsigned(pre.sig.n_state), unsigned(pre.sig.n_exc_stack), unsigned(pre.sig.scope_flags),
        unsigned(pre.sig.n_pos_args), unsigned(pre.sig.n_kwonly_args), unsigned(pre.sig.n_def_pos_args));
    zv_printf(print, "  source info %u bytes, %u cells\n", unsigned(pre.n_info), unsigned(pre.n_cell));
    zv_printf(print, "  args:");
    // One encoded index per argument, positional and keyword-only together; each decode moves ip
    // to the next.
    const byte *ip = pre.arg_names;
    for (size_t i = 0; i < pre.sig.n_pos_args + pre.sig.n_kwonly_args; ++i) {
        zv_printf(print, " ");
        print_qstr_index(print, consts, zv_decode_uint(&ip));
    }
    zv_printf(print, "\n  lines:");
    size_t offset = 0;
    size_t line = 1;
    for (const byte *li = pre.line_info; li < pre.line_info_top;) {
        size_t b;
        size_t l;
        zv_bc_decode_line_entry(&li, &b, &l);
        offset += b;
        line += l;
        zv_printf(print, " %u:%u", unsigned(offset), unsigned(line));
    }
    zv_printf(print, "\n  cells:");
    for (size_t i = 0; i < pre.n_cell; ++i) {
        zv_printf(print, " %u", unsigned(pre.cell_info[i]));
    }
    zv_printf(print, "\n");
    const byte *end = rc->fun_data + rc->fun_data_len;
    // Offsets are counted from the first opcode, not from the start of fun_data, so they agree
    // with the jump targets.
    for (ip = pre.opcodes; ip < end;) {
        zv_printf(print, "  ");
        ip = zv_bc_show_instruction(print, pre.opcodes, ip, consts);
    }
}

// path is one buffer shared by the whole recursion. Each level appends its child's index after
// path_len and cuts it off again, so the caller finds its own path unchanged.
void show_tree(const zv_print_t *print, const zv_raw_code_t *rc, const zv_module_constants_t *consts, unsigned flags,
    char *path, size_t path_len, size_t path_cap) {
    show_one(print, rc, consts, flags, path);
    for (size_t i = 0; i < rc->n_children; ++i) {
        // An absent child is skipped but keeps its number, so the paths still match the operands
        // that name children.
        if (rc->children == nullptr || rc->children[i] == nullptr) {
            continue;
        }
        // Paths name a child by its indexes: "0", "0.2", ...
        char num[12];
        // Digits come out lowest first and are copied in reverse below: 12 is stored as '2', '1'
        // and written as "12". The do loop gives index 0 its one digit.
        size_t nl = 0;
        size_t v = i;
        do {
            num[nl++] = char('0' + v % 10);
            v /= 10;
        } while (v);
        size_t len = path_len;
        // Room for the dot, the digits and the terminator. With 128 bytes and a path of 125, child
        // 9 just fits (128) and child 10 does not (129).
        if (len + 1 + nl + 1 > path_cap) {
            zv_printf(print, "raw code %s.%u: nested too deeply to show\n", path, unsigned(i));
            continue;
        }
        path[len++] = '.';
        while (nl) {
            path[len++] = num[--nl];
        }
        path[len] = 0;
        show_tree(print, rc->children[i], consts, flags, path, len, path_cap);
        // Without this, the "nested too deeply" message for a later sibling would print the
        // previous child's path.
        path[path_len] = 0;
    }
}

}  // namespace

const byte *zv_bc_show_instruction(const zv_print_t *print, const byte *code_start, const byte *ip,
    const zv_module_constants_t *consts) {
    size_t at = size_t(ip - code_start);
    byte op = *ip++;
    const char *name = zv_bc_opcode_name(op);
    zv_printf(print, "%04u %02x ", unsigned(at), unsigned(op));
    // Just the opcode byte is consumed, so the caller's loop still advances and resumes at the
    // following byte.
    if (name == nullptr) {
        zv_printf(print, "<invalid 0x%02x>\n", unsigned(op));
        return ip;
    }
    // These ranges carry their operand in the opcode itself, so there is nothing more to decode.
    // Here 0x70..0xaf stand for -16..47.
    if (op >= 0x70 && op <= 0xaf) {
        zv_printf(print, "LOAD_CONST_SMALL_INT %d\n", int(op) - 0x80);
        return ip;
    }
    if (op >= 0xb0 && op <= 0xbf) {
        zv_printf(print, "LOAD_FAST %u\n", unsigned(op - 0xb0));
        return ip;
    }
    if (op >= 0xc0 && op <= 0xcf) {
        zv_printf(print, "STORE_FAST %u\n", unsigned(op - 0xc0));
        return ip;
    }
    if (op >= 0xd0 && op <= 0xd3) {
        zv_printf(print, "UNARY_OP %s\n", kUnaryNames[op - 0xd0]);
        return ip;
    }
    if (op >= 0xd7 && op <= 0xf9) {
        zv_printf(print, "BINARY_OP %s\n", kBinaryNames[op - 0xd7]);
        return ip;
    }
    zv_printf(print, "%s", name);
    switch (zv_bc_opcode_operands(op)) {
        case zv_bc_operands_t::qstr:
            zv_printf(print, " ");
            print_qstr_index(print, consts, zv_decode_uint(&ip));
            break;
        case zv_bc_operands_t::uint: {
            zv_uint_t v = zv_decode_uint(&ip);
            // Two counts packed in one operand, the low 8 bits first: 0x0203 prints n_pos=3
            // n_kw=2.
            if (op >= ZV_BC_CALL_FUNCTION && op <= ZV_BC_CALL_METHOD_VAR_KW) {
                zv_printf(print, " n_pos=%u n_kw=%u", unsigned(v & 0xff), unsigned(v >> 8));
            } else if (op == ZV_BC_UNPACK_EX) {
                zv_printf(print, " left=%u right=%u", unsigned(v & 0xff), unsigned(v >> 8));
            } else if (op == ZV_BC_STORE_COMP) {
                // The low two bits are the kind and the rest the index: 13 prints index=3 kind=1.
                zv_printf(print, " index=%u kind=%u", unsigned(v >> 2), unsigned(v & 3));
            } else {
                zv_printf(print, " %u", unsigned(v));
            }
            break;
        }
        case zv_bc_operands_t::sint:
            zv_printf(print, " %d", int(zv_decode_sint(&ip)));
            break;
        case zv_bc_operands_t::obj: {
            zv_uint_t idx = zv_decode_uint(&ip);
            zv_printf(print, " #%u", unsigned(idx));
            // The index is printed either way; the value follows when the table reaches that far.
            if (consts != nullptr && consts->obj_table != nullptr && idx < consts->obj_table_len) {
                zv_printf(print, " ");
                zv_obj_print_helper(print, consts->obj_table[idx], PRINT_REPR);
            }
            break;
        }
        case zv_bc_operands_t::child:
            zv_printf(print, " child %u", unsigned(zv_decode_uint(&ip)));
            break;
        case zv_bc_operands_t::child_byte: {
            unsigned c = unsigned(zv_decode_uint(&ip));
            // The closed-over count is a plain byte after the encoded child index, hence the
            // direct read.
            zv_printf(print, " child %u n_closed=%u", c, unsigned(*ip++));
            break;
        }
        case zv_bc_operands_t::jump_signed:
        case zv_bc_operands_t::jump_unsigned:
        case zv_bc_operands_t::jump_signed_byte: {
            bool sig = zv_bc_opcode_operands(op) != zv_bc_operands_t::jump_unsigned;
            zv_int_t rel = zv_bc_decode_jump(&ip, sig);
            // The jump counts from the end of its own operand: ending at offset 13 with -5 gives
            // 8. It must be computed before the extra byte of UNWIND_JUMP is read, which would
            // shift the target by one.
            zv_printf(print, " -> %d", int(zv_int_t(ip - code_start) + rel));
            if (op == ZV_BC_UNWIND_JUMP) {
                // The top bit is a flag and the lower seven are the depth: 0x82 prints depth=2
                // pop_iter.
                byte b = *ip++;
                zv_printf(print, " depth=%u%s", unsigned(b & 0x7f), (b & 0x80) ? " pop_iter" : "");
            }
            break;
        }
        default:
            break;
    }
    zv_printf(print, "\n");
    return ip;
}

void zv_bc_show_raw_code(const zv_print_t *print, const zv_raw_code_t *rc, const zv_module_constants_t *consts,
    unsigned flags) {
    // Printed here rather than in show_tree so that it appears once, ahead of every code record.
    if (flags & ZV_SHOWBC_HEX) {
        zv_printf(print, "zvbc qstrs=%u consts=%u\n", consts ? unsigned(consts->qstr_table_len) : 0u,
            consts ? unsigned(consts->obj_table_len) : 0u);
    }
    // The root is "0", of length 1. The buffer size bounds how deep a path can be shown.
    char path[128] = "0";
    show_tree(print, rc, consts, flags, path, 1, sizeof(path));
}
