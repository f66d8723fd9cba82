// Callable objects: bytecode functions, closures, cells, bound methods, built-in
// functions, and the per-call code state that a bytecode call binds its arguments into.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/bc.h"
#include "py/compile.h"
#include "py/emitglue.h"
#include "py/map.h"
#include "py/obj.h"

extern const zv_obj_type_t zv_type_fun_bc;
extern const zv_obj_type_t zv_type_closure;
extern const zv_obj_type_t zv_type_cell;
extern const zv_obj_type_t zv_type_bound_meth;
extern const zv_obj_type_t zv_type_fun_builtin_0;
extern const zv_obj_type_t zv_type_fun_builtin_1;
extern const zv_obj_type_t zv_type_fun_builtin_2;
extern const zv_obj_type_t zv_type_fun_builtin_3;
extern const zv_obj_type_t zv_type_fun_builtin_var;
extern const zv_obj_type_t zv_type_checked_fun;

// A compiled def or lambda. extra_args: the positional defaults in order, then the
// keyword-only defaults dict when the scope has keyword defaults.
struct zv_obj_fun_bc_t {
    zv_obj_base_t base;
    const zv_module_context_t *context;
    zv_raw_code_t *const *child_table;
    const byte *bytecode;
    // The prelude as the plain call needs it, decoded once when the function is made.
    const byte *opcodes;
    uint16_t n_state;
    uint8_t n_exc_stack;
    uint8_t plain_n_args;  // positionals of a function bound by copying them, else kNotPlain
    zv_obj_t extra_args[];
};
constexpr uint8_t ZV_FUN_BC_NOT_PLAIN = 0xff;

struct zv_obj_closure_t {
    zv_obj_base_t base;
    zv_obj_t fun;
    size_t n_closed;
    zv_obj_t closed[];
};

struct zv_obj_cell_t {
    zv_obj_base_t base;
    zv_obj_t obj;  // null while unbound
};

struct zv_obj_bound_meth_t {
    zv_obj_base_t base;
    zv_obj_t meth;
    zv_obj_t self;
};

typedef zv_obj_t (*zv_fun_0_t)();
typedef zv_obj_t (*zv_fun_1_t)(zv_obj_t);
typedef zv_obj_t (*zv_fun_2_t)(zv_obj_t, zv_obj_t);
typedef zv_obj_t (*zv_fun_3_t)(zv_obj_t, zv_obj_t, zv_obj_t);
typedef zv_obj_t (*zv_fun_var_t)(size_t n, const zv_obj_t *args);
typedef zv_obj_t (*zv_fun_kw_t)(size_t n, const zv_obj_t *args, zv_map_t *kw);

struct zv_obj_fun_builtin_fixed_t {
    zv_obj_base_t base;
    union {
        zv_fun_0_t _0;
        zv_fun_1_t _1;
        zv_fun_2_t _2;
        zv_fun_3_t _3;
    } fun;
};

// sig: bit 0 = takes keywords, bits 1..16 = max positionals, bits 17..31 = min.
struct zv_obj_fun_builtin_var_t {
    zv_obj_base_t base;
    uint32_t sig;
    union {
        zv_fun_var_t var;
        zv_fun_kw_t kw;
    } fun;
};

constexpr uint32_t ZV_OBJ_FUN_ARGS_MAX = 0xffff;
constexpr uint32_t zv_obj_fun_make_sig(uint32_t n_min, uint32_t n_max, bool takes_kw) {
    return (n_min << 17) | (n_max << 1) | (takes_kw ? 1u : 0u);
}

// A built-in method looked up on its class: the first argument must be exactly `type`.
struct zv_obj_checked_fun_t {
    zv_obj_base_t base;
    const zv_obj_type_t *type;
    zv_obj_t fun;
};

#define ZV_DEFINE_CONST_FUN_OBJ_0(obj_name, fun_name) \
    const zv_obj_fun_builtin_fixed_t obj_name = {{&zv_type_fun_builtin_0}, {._0 = fun_name}}
#define ZV_DEFINE_CONST_FUN_OBJ_1(obj_name, fun_name) \
    const zv_obj_fun_builtin_fixed_t obj_name = {{&zv_type_fun_builtin_1}, {._1 = fun_name}}
#define ZV_DEFINE_CONST_FUN_OBJ_2(obj_name, fun_name) \
    const zv_obj_fun_builtin_fixed_t obj_name = {{&zv_type_fun_builtin_2}, {._2 = fun_name}}
#define ZV_DEFINE_CONST_FUN_OBJ_3(obj_name, fun_name) \
    const zv_obj_fun_builtin_fixed_t obj_name = {{&zv_type_fun_builtin_3}, {._3 = fun_name}}
#define ZV_DEFINE_CONST_FUN_OBJ_VAR(obj_name, n_min, fun_name) \
    const zv_obj_fun_builtin_var_t obj_name = {{&zv_type_fun_builtin_var}, \
        zv_obj_fun_make_sig(n_min, ZV_OBJ_FUN_ARGS_MAX, false), {.var = fun_name}}
#define ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(obj_name, n_min, n_max, fun_name) \
    const zv_obj_fun_builtin_var_t obj_name = {{&zv_type_fun_builtin_var}, \
        zv_obj_fun_make_sig(n_min, n_max, false), {.var = fun_name}}
#define ZV_DEFINE_CONST_FUN_OBJ_KW(obj_name, n_min, fun_name) \
    const zv_obj_fun_builtin_var_t obj_name = {{&zv_type_fun_builtin_var}, \
        zv_obj_fun_make_sig(n_min, ZV_OBJ_FUN_ARGS_MAX, true), {.kw = fun_name}}

// One activation of a bytecode function, on the Python stack: this header, then
// n_state slots (local k is state[n_state - 1 - k]; the value stack grows up from
// state[0]), then n_exc_stack exception-stack entries.
struct zv_code_state_t {
    zv_obj_fun_bc_t *fun_bc;
    const byte *ip;
    zv_obj_t *sp;  // state - 1 when the value stack is empty
    uint16_t n_state;
    uint16_t exc_sp_idx;
    zv_obj_dict_t *old_globals;
    zv_obj_t state[];
};
static_assert(sizeof(zv_code_state_t) == 20, "an activation is 20 + 4 n_state + 12 n_exc_stack bytes");
static_assert(sizeof(zv_exc_stack_t) == 12);

inline zv_exc_stack_t *zv_code_state_exc_stack(zv_code_state_t *cs) {
    return reinterpret_cast<zv_exc_stack_t *>(&cs->state[cs->n_state]);
}
// Bytes of a code state for the function's prelude signature.
size_t zv_code_state_size(const zv_obj_fun_bc_t *fun, size_t *n_state_out);

// Binds the call's arguments into the frame (fun_bc and n_state already set): clears the
// slots, fills the locals, turns the cell locals into cells, sets ip to the first
// instruction, sp to the empty stack, exc_sp_idx to 0. TypeError on a binding error.
void zv_setup_code_state(zv_code_state_t *code_state, size_t n_args, size_t n_kw, const zv_obj_t *args);

zv_obj_t zv_obj_new_fun_bc(const zv_obj_t *def_args, const byte *bytecode, const zv_module_context_t *context,
    zv_raw_code_t *const *child_table);
zv_obj_t zv_obj_new_closure(zv_obj_t fun, size_t n_closed, const zv_obj_t *closed);
zv_obj_t zv_obj_new_cell(zv_obj_t obj);
inline zv_obj_t zv_obj_cell_get(zv_obj_t cell) { return zv_obj_to_ptr<zv_obj_cell_t>(cell)->obj; }
inline void zv_obj_cell_set(zv_obj_t cell, zv_obj_t obj) { zv_obj_to_ptr<zv_obj_cell_t>(cell)->obj = obj; }
zv_obj_t zv_obj_new_bound_meth(zv_obj_t meth, zv_obj_t self);
zv_obj_t zv_obj_new_checked_fun(const zv_obj_type_t *type, zv_obj_t fun);

// The function's name from its prelude, through the module's qstr table.
qstr zv_obj_fun_get_name(zv_obj_t fun);
// The qstr of operand index i of this function's module.
inline qstr zv_obj_fun_bc_qstr(const zv_obj_fun_bc_t *f, size_t i) { return f->context->constants.qstr_table[i]; }

// A fresh mutable dict (the dict type over a growable map).
zv_obj_t zv_obj_new_dict(size_t n);

// Calls a built-in function object directly (signature check included).
zv_obj_t zv_obj_fun_builtin_var_call(zv_obj_t self, size_t n_args, size_t n_kw, const zv_obj_t *args);
