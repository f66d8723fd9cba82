// The disassembler: a raw code and its children as text, one line per instruction.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/emitglue.h"
#include "py/print.h"

enum : unsigned {
    ZV_SHOWBC_HEX = 0x01,  // also the machine-readable dump that tools/check_bytecode.py reads
};

// Prints the prelude (signature, names, line table, cells), then each instruction:
// offset, name, decoded operands, jump targets as absolute offsets; then each child.
// consts may be null (operands are then shown as bare indexes).
void zv_bc_show_raw_code(const zv_print_t *print, const zv_raw_code_t *rc, const zv_module_constants_t *consts,
    unsigned flags);
// One instruction at ip (within the bytecode starting at code_start); returns the next ip.
const byte *zv_bc_show_instruction(const zv_print_t *print, const byte *code_start, const byte *ip,
    const zv_module_constants_t *consts);
