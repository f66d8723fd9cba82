// The bytecode emitter: what the compiler calls, in every pass, to produce one
// function's code. The same calls are made in all four passes; only the emitter's
// behaviour differs (see emitbc.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/bc.h"
#include "py/lexer.h"
#include "py/map.h"
#include "py/obj.h"
#include "py/scope.h"

struct zv_raw_code_t;

// Constant objects in order of first use. Lives on the heap, reachable from the
// compiler's record.
struct zv_emit_const_list_t {
    size_t len;
    size_t alloc;
    zv_obj_t *items;
};

// State shared by all scopes of one compilation.
struct zv_emit_common_t {
    uint8_t pass;
    uint16_t ct_cur_child;     // next child index in the current pass
    uint16_t ct_num_children;  // entries of `children` (counted in the stack-size pass)
    zv_raw_code_t **children;
    zv_map_t qstr_map;  // qstr number (small int) -> small-int index
    zv_emit_const_list_t const_obj_list;
    // Open-addressed index over const_obj_list by a hash that agrees with strict
    // equality (entries: list index + 1, 0 empty), so a large module's constants are
    // found without scanning the list.
    size_t *const_index;
    size_t const_index_alloc;
};

// Entry 0 of the qstr table is the source file.
void zv_emit_common_init(zv_emit_common_t *ec, qstr source_file);
void zv_emit_common_deinit(zv_emit_common_t *ec);
// Index of qst in the module's qstr table, added in order of first use.
uint16_t zv_emit_common_use_qstr(zv_emit_common_t *ec, qstr qst);
// Index of a strictly equal constant (same type, equal value; floats by their bits,
// so 0.0 and -0.0 stay apart; tuples element by element), appended when absent.
size_t zv_emit_common_use_const_obj(zv_emit_common_t *ec, zv_obj_t obj);
// Strict constant equality as used above.
bool zv_emit_const_obj_strictly_equal(zv_obj_t a, zv_obj_t b);
// Number of qstrs in the table and the qstr at index i (for building the module constants).
size_t zv_emit_common_num_qstrs(const zv_emit_common_t *ec);
void zv_emit_common_fill_qstr_table(const zv_emit_common_t *ec, uint16_t *table);

struct emit_t {
    uint8_t pass;
    bool suppress;
    bool overflow;
    int stack_size;  // current depth
    zv_emit_common_t *emit_common;
    scope_t *scope;

    size_t last_source_line_offset;
    size_t last_source_line;

    size_t max_num_labels;
    size_t *label_offsets;

    // Jump forms of the previous pass, one byte per jump in order: a jump that was
    // short stays short (its distance can only shrink), so no jump ever grows.
    size_t n_jumps;
    size_t cur_jump;
    uint8_t *jump_was_short;
    bool short_jump_misfit;  // a kept-short jump did not fit this pass

    size_t code_info_offset;
    size_t code_info_size;
    size_t bytecode_offset;
    size_t bytecode_size;
    byte *code_base;
    size_t code_alloc;  // bytes allocated at code_base

    size_t n_info;  // source-info bytes measured in the previous pass
    size_t n_cell;
    size_t source_info_start;  // code-info offset where the source info begins
    byte scratch[ZV_BC_SIGNATURE_MAX_BYTES];  // target of writes that are only counted
};

emit_t *zv_emit_bc_new(zv_emit_common_t *emit_common);
// The label table, sized for the largest scope (0x8000 and above: RuntimeError,
// as such labels would collide with the for-loop flag).
void zv_emit_bc_set_max_num_labels(emit_t *emit, size_t max_num_labels);
void zv_emit_bc_free(emit_t *emit);

// Starting the code-size pass sizes the child table from the stack-size pass's count;
// every pass resets the child counter.
void zv_emit_bc_start_pass(emit_t *emit, pass_kind_t pass, scope_t *scope);
// True when the pass is complete: always, except in the emit pass when a size changed
// (the compiler then repeats the emit pass). RuntimeError when the code overflowed.
bool zv_emit_bc_end_pass(emit_t *emit);

void zv_emit_bc_set_source_line(emit_t *emit, size_t line);
void zv_emit_bc_adjust_stack_size(emit_t *emit, int delta);
void zv_emit_bc_label_assign(emit_t *emit, size_t label);

// Loads and stores. kind for locals: 0 fast, 1 cell; for globals: 0 by name, 1 global.
void zv_emit_bc_load_const_tok(emit_t *emit, zv_token_kind_t tok);  // False, None, True, Ellipsis
void zv_emit_bc_load_const_small_int(emit_t *emit, zv_int_t v);
void zv_emit_bc_load_const_str(emit_t *emit, qstr qst);
void zv_emit_bc_load_const_obj(emit_t *emit, zv_obj_t obj);
void zv_emit_bc_load_null(emit_t *emit);
void zv_emit_bc_load_local(emit_t *emit, qstr qst, size_t local_num, int kind);
void zv_emit_bc_load_global(emit_t *emit, qstr qst, int kind);
void zv_emit_bc_store_local(emit_t *emit, qstr qst, size_t local_num, int kind);
void zv_emit_bc_store_global(emit_t *emit, qstr qst, int kind);
void zv_emit_bc_delete_local(emit_t *emit, qstr qst, size_t local_num, int kind);
void zv_emit_bc_delete_global(emit_t *emit, qstr qst, int kind);
void zv_emit_bc_load_method(emit_t *emit, qstr qst, bool is_super);
void zv_emit_bc_load_build_class(emit_t *emit);
enum : int { ZV_EMIT_ATTR_LOAD = 0, ZV_EMIT_ATTR_STORE = 1, ZV_EMIT_ATTR_DELETE = 2 };
void zv_emit_bc_attr(emit_t *emit, qstr qst, int kind);
enum : int { ZV_EMIT_SUBSCR_LOAD = 0, ZV_EMIT_SUBSCR_STORE = 1, ZV_EMIT_SUBSCR_DELETE = 2 };
void zv_emit_bc_subscr(emit_t *emit, int kind);
enum : int { ZV_EMIT_IMPORT_NAME = 0, ZV_EMIT_IMPORT_FROM = 1, ZV_EMIT_IMPORT_STAR = 2 };
void zv_emit_bc_import(emit_t *emit, qstr qst, int kind);  // qst unused for star

// Stack.
void zv_emit_bc_dup_top(emit_t *emit);
void zv_emit_bc_dup_top_two(emit_t *emit);
void zv_emit_bc_pop_top(emit_t *emit);
void zv_emit_bc_rot_two(emit_t *emit);
void zv_emit_bc_rot_three(emit_t *emit);

// Control.
void zv_emit_bc_jump(emit_t *emit, size_t label);
void zv_emit_bc_pop_jump_if(emit_t *emit, bool cond, size_t label);
void zv_emit_bc_jump_if_or_pop(emit_t *emit, bool cond, size_t label);
// label may carry ZV_BC_LABEL_FOR_LOOP_FLAG; except_depth >= 128: SyntaxError.
void zv_emit_bc_unwind_jump(emit_t *emit, size_t label, size_t except_depth);
enum : int { ZV_EMIT_SETUP_BLOCK_WITH = 0, ZV_EMIT_SETUP_BLOCK_EXCEPT = 1, ZV_EMIT_SETUP_BLOCK_FINALLY = 2 };
void zv_emit_bc_setup_block(emit_t *emit, size_t label, int kind);
void zv_emit_bc_with_cleanup(emit_t *emit, size_t label);  // load None, label, WITH_CLEANUP
void zv_emit_bc_end_finally(emit_t *emit);
void zv_emit_bc_get_iter(emit_t *emit, bool use_stack);
void zv_emit_bc_for_iter(emit_t *emit, size_t label);
void zv_emit_bc_for_iter_end(emit_t *emit);  // the four iterator slots are gone
void zv_emit_bc_pop_except_jump(emit_t *emit, size_t label, bool within_exc_handler);
void zv_emit_bc_start_except_handler(emit_t *emit);  // stack accounting only
void zv_emit_bc_end_except_handler(emit_t *emit);

// Operations.
void zv_emit_bc_unary_op(emit_t *emit, zv_unary_op_t op);
void zv_emit_bc_binary_op(emit_t *emit, zv_binary_op_t op);  // NOT_IN / IS_NOT: IN / IS then NOT
enum : int {
    ZV_EMIT_BUILD_TUPLE = 0, ZV_EMIT_BUILD_LIST = 1, ZV_EMIT_BUILD_MAP = 2,
    ZV_EMIT_BUILD_SET = 3, ZV_EMIT_BUILD_SLICE = 4,
};
void zv_emit_bc_build(emit_t *emit, size_t n_args, int kind);
void zv_emit_bc_store_map(emit_t *emit);
// kind: SCOPE_LIST_COMP, SCOPE_DICT_COMP or SCOPE_SET_COMP.
void zv_emit_bc_store_comp(emit_t *emit, scope_kind_t kind, size_t collection_stack_index);
void zv_emit_bc_unpack_sequence(emit_t *emit, size_t n_args);
void zv_emit_bc_unpack_ex(emit_t *emit, size_t n_left, size_t n_right);  // each below 256

// Functions. The child takes the next child index; its raw code is scope->raw_code.
void zv_emit_bc_make_function(emit_t *emit, scope_t *scope, size_t n_pos_defaults, size_t n_kw_defaults);
// n_closed_over above 255: SyntaxError.
void zv_emit_bc_make_closure(emit_t *emit, scope_t *scope, size_t n_closed_over, size_t n_pos_defaults,
    size_t n_kw_defaults);
// n_positional and n_keyword below 256 each (SyntaxError otherwise); star_flags
// non-zero selects the VAR_KW form (the star bitmap is already on the stack).
void zv_emit_bc_call_function(emit_t *emit, size_t n_positional, size_t n_keyword, size_t star_flags);
void zv_emit_bc_call_method(emit_t *emit, size_t n_positional, size_t n_keyword, size_t star_flags);
void zv_emit_bc_return_value(emit_t *emit);
void zv_emit_bc_raise_varargs(emit_t *emit, size_t n_args);  // 0, 1 or 2
enum : int { ZV_EMIT_YIELD_VALUE = 0, ZV_EMIT_YIELD_FROM = 1 };
void zv_emit_bc_yield(emit_t *emit, int kind);  // marks the scope as a generator
