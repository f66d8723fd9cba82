// The compiler: parse tree in, module-level function out.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/emitglue.h"
#include "py/obj.h"
#include "py/parse.h"
#include "py/qstr.h"

struct zv_raw_code_t;

// The module object part plus the constants.
struct zv_module_context_t {
    zv_obj_base_t base;
    zv_obj_t globals;  // a dict, or null before a runtime exists
    zv_module_constants_t constants;
};

// Compiles a parse tree; the tree is cleared in every outcome. Raises the first
// SyntaxError (with a traceback entry: file, line, enclosing block) or MemoryError.
// Returns the module-level raw code; its context is stored into *context_out.
zv_raw_code_t *zv_compile_to_raw_code(zv_parse_tree_t *parse_tree, qstr source_file, bool is_repl,
    zv_module_context_t **context_out);

// The function-object form (zv_compile) comes with the function model, which builds
// the module-level function from this raw code and context.
