// The bytecode: opcodes, operand encodings, the per-function prelude and the
// line-number table. The interpreter, the emitter, the disassembler and the
// compiled-module loader all read this one definition.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/obj.h"

// --- opcodes ---------------------------------------------------------------------------
enum : uint8_t {
    ZV_BC_LOAD_CONST_STRING = 0x10,
    ZV_BC_LOAD_NAME = 0x11,
    ZV_BC_LOAD_GLOBAL = 0x12,
    ZV_BC_LOAD_ATTR = 0x13,
    ZV_BC_LOAD_METHOD = 0x14,
    ZV_BC_LOAD_SUPER_METHOD = 0x15,
    ZV_BC_STORE_NAME = 0x16,
    ZV_BC_STORE_GLOBAL = 0x17,
    ZV_BC_STORE_ATTR = 0x18,
    ZV_BC_DELETE_NAME = 0x19,
    ZV_BC_DELETE_GLOBAL = 0x1a,
    ZV_BC_IMPORT_NAME = 0x1b,
    ZV_BC_IMPORT_FROM = 0x1c,

    ZV_BC_MAKE_CLOSURE = 0x20,
    ZV_BC_MAKE_CLOSURE_DEFARGS = 0x21,
    ZV_BC_LOAD_CONST_SMALL_INT = 0x22,
    ZV_BC_LOAD_CONST_OBJ = 0x23,
    ZV_BC_LOAD_FAST_N = 0x24,
    ZV_BC_LOAD_DEREF = 0x25,
    ZV_BC_STORE_FAST_N = 0x26,
    ZV_BC_STORE_DEREF = 0x27,
    ZV_BC_DELETE_FAST = 0x28,
    ZV_BC_DELETE_DEREF = 0x29,
    ZV_BC_BUILD_TUPLE = 0x2a,
    ZV_BC_BUILD_LIST = 0x2b,
    ZV_BC_BUILD_MAP = 0x2c,
    ZV_BC_BUILD_SET = 0x2d,
    ZV_BC_BUILD_SLICE = 0x2e,
    ZV_BC_STORE_COMP = 0x2f,
    ZV_BC_UNPACK_SEQUENCE = 0x30,
    ZV_BC_UNPACK_EX = 0x31,
    ZV_BC_MAKE_FUNCTION = 0x32,
    ZV_BC_MAKE_FUNCTION_DEFARGS = 0x33,
    ZV_BC_CALL_FUNCTION = 0x34,
    ZV_BC_CALL_FUNCTION_VAR_KW = 0x35,
    ZV_BC_CALL_METHOD = 0x36,
    ZV_BC_CALL_METHOD_VAR_KW = 0x37,

    ZV_BC_UNWIND_JUMP = 0x40,
    ZV_BC_JUMP = 0x42,
    ZV_BC_POP_JUMP_IF_TRUE = 0x43,
    ZV_BC_POP_JUMP_IF_FALSE = 0x44,
    ZV_BC_JUMP_IF_TRUE_OR_POP = 0x45,
    ZV_BC_JUMP_IF_FALSE_OR_POP = 0x46,
    ZV_BC_SETUP_WITH = 0x47,
    ZV_BC_SETUP_EXCEPT = 0x48,
    ZV_BC_SETUP_FINALLY = 0x49,
    ZV_BC_POP_EXCEPT_JUMP = 0x4a,
    ZV_BC_FOR_ITER = 0x4b,

    ZV_BC_LOAD_CONST_FALSE = 0x50,
    ZV_BC_LOAD_CONST_NONE = 0x51,
    ZV_BC_LOAD_CONST_TRUE = 0x52,
    ZV_BC_LOAD_NULL = 0x53,
    ZV_BC_LOAD_BUILD_CLASS = 0x54,
    ZV_BC_LOAD_SUBSCR = 0x55,
    ZV_BC_STORE_SUBSCR = 0x56,
    ZV_BC_DUP_TOP = 0x57,
    ZV_BC_DUP_TOP_TWO = 0x58,
    ZV_BC_POP_TOP = 0x59,
    ZV_BC_ROT_TWO = 0x5a,
    ZV_BC_ROT_THREE = 0x5b,
    ZV_BC_WITH_CLEANUP = 0x5c,
    ZV_BC_END_FINALLY = 0x5d,
    ZV_BC_GET_ITER = 0x5e,
    ZV_BC_GET_ITER_STACK = 0x5f,
    ZV_BC_STORE_MAP = 0x62,
    ZV_BC_RETURN_VALUE = 0x63,
    ZV_BC_RAISE_LAST = 0x64,
    ZV_BC_RAISE_OBJ = 0x65,
    ZV_BC_RAISE_FROM = 0x66,
    ZV_BC_YIELD_VALUE = 0x67,
    ZV_BC_YIELD_FROM = 0x68,
    ZV_BC_IMPORT_STAR = 0x69,

    ZV_BC_LOAD_CONST_SMALL_INT_MULTI = 0x70,  // 0x70..0xaf: value opcode - 0x80
    ZV_BC_LOAD_FAST_MULTI = 0xb0,             // 0xb0..0xbf: slot opcode - 0xb0
    ZV_BC_STORE_FAST_MULTI = 0xc0,            // 0xc0..0xcf
    ZV_BC_UNARY_OP_MULTI = 0xd0,              // 0xd0..0xd3
    ZV_BC_BINARY_OP_MULTI = 0xd7,             // 0xd7..0xf9
};

constexpr int ZV_BC_SMALL_INT_MULTI_MIN = -16;
constexpr int ZV_BC_SMALL_INT_MULTI_MAX = 47;
constexpr unsigned ZV_BC_FAST_MULTI_NUM = 16;
constexpr unsigned ZV_BC_UNARY_OP_MULTI_NUM = 4;    // POSITIVE .. NOT
constexpr unsigned ZV_BC_BINARY_OP_MULTI_NUM = 35;  // LESS .. POWER

// Operand layout of an opcode.
enum class zv_bc_operands_t : uint8_t {
    invalid,     // unassigned value
    none,        // the opcode byte only
    qstr,        // var-uint index into the module's qstr table
    uint,        // var-uint
    sint,        // signed var-int
    obj,         // var-uint index into the module's constant table
    child,       // var-uint index into the function's child table
    child_byte,  // child, then one raw byte (closed-over count)
    jump_signed,
    jump_unsigned,
    jump_signed_byte,  // UNWIND_JUMP: signed jump, then the unwind byte
};
zv_bc_operands_t zv_bc_opcode_operands(uint8_t op);
inline bool zv_bc_is_jump(zv_bc_operands_t k) {
    return k == zv_bc_operands_t::jump_signed || k == zv_bc_operands_t::jump_unsigned ||
           k == zv_bc_operands_t::jump_signed_byte;
}
// Upper-case opcode name without the prefix ("LOAD_FAST_N"); null when unassigned.
const char *zv_bc_opcode_name(uint8_t op);

// Bit 7 of the UNWIND_JUMP count byte: the jump also drops a for-loop iterator.
constexpr uint8_t ZV_BC_UNWIND_POP_ITER = 0x80;
// A break label carries this flag when the loop is a for-loop (see unwind jumps).
constexpr unsigned ZV_BC_LABEL_FOR_LOOP_FLAG = 0x8000;
constexpr unsigned ZV_BC_LABEL_NONE = 0xffff;

// Offset of a decoded jump relative to the end of its operand; *ip moves past it.
zv_int_t zv_bc_decode_jump(const byte **ip, bool is_signed);

// --- variable-length integers ---------------------------------------------------------
// Room for the longest encodings of 32-bit values.
constexpr size_t ZV_ENCODE_UINT_MAX_BYTES = 5;
constexpr size_t ZV_ENCODE_SINT_MAX_BYTES = 5;

// The allocator returns room for n bytes at the end of the output.
typedef byte *(*zv_encode_alloc_t)(void *env, size_t n);
void zv_encode_uint(void *env, zv_encode_alloc_t allocator, zv_uint_t value);
// Writes the encoding into out, returns its length.
size_t zv_encode_uint_bytes(zv_uint_t value, byte *out);
size_t zv_encode_sint_bytes(zv_int_t value, byte *out);
zv_uint_t zv_decode_uint(const byte **ptr);
zv_uint_t zv_decode_uint_value(const byte *ptr);
const byte *zv_decode_uint_skip(const byte *ptr);
zv_int_t zv_decode_sint(const byte **ptr);

// --- prelude ----------------------------------------------------------------------------
// Scope flags (ZV_SCOPE_FLAG_*, py/scope.h) go into the signature as their low 5 bits.
struct zv_bc_signature_t {
    size_t n_state;  // locals + maximum stack depth, at least 1
    size_t n_exc_stack;
    size_t scope_flags;
    size_t n_pos_args;  // including hidden free-variable parameters
    size_t n_kwonly_args;
    size_t n_def_pos_args;
};

constexpr size_t ZV_BC_SIGNATURE_MAX_BYTES = 36;  // any 32-bit field values
constexpr size_t ZV_BC_SIZE_HEADER_MAX_BYTES = 8;

size_t zv_bc_encode_signature(const zv_bc_signature_t *sig, byte *out);
void zv_bc_decode_signature(const byte **ip, zv_bc_signature_t *sig);
// Size header: I = bytes of source info, N = number of cells.
size_t zv_bc_encode_size(size_t n_info, size_t n_cell, byte *out);
void zv_bc_decode_size(const byte **ip, size_t *n_info, size_t *n_cell);

// A function data block taken apart.
struct zv_bc_prelude_t {
    zv_bc_signature_t sig;
    size_t n_info;
    size_t n_cell;
    qstr qstr_block_name_idx;     // index into the qstr table
    const byte *arg_names;        // n_pos_args + n_kwonly_args var-uints
    const byte *line_info;        // start of the line-number table
    const byte *line_info_top;    // its end (= start of the cell info)
    const byte *cell_info;        // n_cell slot bytes
    const byte *opcodes;          // first instruction
};
void zv_bc_prelude_decode(const byte *fun_data, zv_bc_prelude_t *prelude);

// --- line-number table -------------------------------------------------------------------
// One entry: *ip moves past it.
void zv_bc_decode_line_entry(const byte **ip, size_t *bytes, size_t *lines);
// Number of bytes the entry for (bytes, lines) would take; writes up to 2 bytes to out.
// Callers repeat until both are consumed; see zv_bc_encode_line_step.
size_t zv_bc_encode_line_step(size_t *bytes_to_skip, size_t *lines_to_skip, byte *out);
// The source line of the instruction at bc_offset (line 1 with an empty table).
size_t zv_bc_get_source_line(const byte *line_info, const byte *line_info_top, size_t bc_offset);

// --- exception stack entry (used by the interpreter) --------------------------------------
struct zv_exc_stack_t {
    const byte *handler;
    zv_obj_t *val_sp;  // stack pointer at set-up; bit 1 set for finally-kind entries
    zv_obj_t prev_exc;
};
