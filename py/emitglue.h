// The raw-code record: one compiled function (module body, function, class body,
// lambda, comprehension) with its nested children.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/obj.h"

enum : uint8_t {
    ZV_CODE_UNUSED = 0,
    ZV_CODE_RESERVED = 1,
    ZV_CODE_BYTECODE = 2,
    ZV_CODE_NATIVE_PY = 3,
    ZV_CODE_NATIVE_VIPER = 4,
    ZV_CODE_NATIVE_ASM = 5,
};

struct zv_raw_code_t;
typedef zv_raw_code_t zv_proto_fun_t;

struct zv_raw_code_t {
    uint16_t proto_fun_indicator;  // always 0: tells a raw code from a compiled-file proto
    uint8_t kind;
    uint8_t is_generator : 1;
    uint8_t is_async : 1;
    const byte *fun_data;
    zv_raw_code_t **children;
    // Not part of the executable format: what tools need to walk the record.
    size_t fun_data_len;
    uint16_t n_children;
};

// Constants of one compiled module, indexed by the operands.
struct zv_module_constants_t {
    uint16_t *qstr_table;  // entry 0 is the source file name
    zv_obj_t *obj_table;
    uint16_t qstr_table_len;  // entries in use (the table itself is rounded to words)
    uint16_t obj_table_len;
};

// A new record of kind RESERVED (heap, raises MemoryError).
zv_raw_code_t *zv_emit_glue_new_raw_code();
// Kind BYTECODE; generator/async from the scope flags (0x01, 0x10).
void zv_emit_glue_assign_bytecode(zv_raw_code_t *rc, const byte *code, size_t len,
    zv_raw_code_t **children, size_t n_children, uint16_t scope_flags);

// Function objects from a raw code (defined with the function objects).
// def_args: null or two slots (tuple or null, dict or null).
zv_obj_t zv_make_function_from_proto_fun(const zv_raw_code_t *rc, const void *context, const zv_obj_t *def_args);
// n_closed_over bits 0..7: cells; bit 8: the two default slots come first in args.
zv_obj_t zv_make_closure_from_proto_fun(const zv_raw_code_t *rc, const void *context, zv_uint_t n_closed_over,
    const zv_obj_t *args);
