// The runtime: the state of one run and the operations the interpreter and native
// code use on objects (names, attributes, methods, operators, calls, iteration,
// unpacking, import of built-in modules).
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/map.h"
#include "py/nlr.h"
#include "py/obj.h"
#include "py/runtime_raise.h"
#include "py/state.h"

// Over a heap and Python stack that are already set up: interned strings, the module
// table, the __main__ globals.
void zv_init(void);
void zv_deinit(void);

// --- names -------------------------------------------------------------------------
inline zv_obj_dict_t *zv_locals_get() { return static_cast<zv_obj_dict_t *>(ZV_STATE_ROOTS(dict_locals)); }
inline void zv_locals_set(zv_obj_dict_t *d) { ZV_STATE_ROOTS(dict_locals) = d; }
inline zv_obj_dict_t *zv_globals_get() { return static_cast<zv_obj_dict_t *>(ZV_STATE_ROOTS(dict_globals)); }
inline void zv_globals_set(zv_obj_dict_t *d) { ZV_STATE_ROOTS(dict_globals) = d; }

// Makes globals and locals current until zv_names_restore; the caller's come back
// then, or when an exception passes (a jump callback). The record lives in the caller's frame.
struct zv_names_saved_t {
    nlr_jump_callback_node_t node;
    zv_obj_dict_t *globals;
    zv_obj_dict_t *locals;
};
void zv_names_switch(zv_names_saved_t *saved, zv_obj_dict_t *globals, zv_obj_dict_t *locals);
inline void zv_names_restore() { nlr_pop_jump_callback(true); }

zv_obj_t zv_load_name(qstr qst);
zv_obj_t zv_load_global(qstr qst);
zv_obj_t zv_load_build_class(void);
void zv_store_name(qstr qst, zv_obj_t obj);
void zv_store_global(qstr qst, zv_obj_t obj);
void zv_delete_name(qstr qst);
void zv_delete_global(qstr qst);
// The builtins module's table entry for qst, or null.
zv_obj_t zv_builtins_lookup(qstr qst);

// --- operators ---------------------------------------------------------------------
zv_obj_t zv_unary_op(zv_unary_op_t op, zv_obj_t arg);
zv_obj_t zv_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs);
// Integers as 64-bit values (small ints and the wide stand-in), normalised back.
zv_obj_t zv_obj_new_int_from_ll(long long v);

// --- attributes and methods ----------------------------------------------------------
zv_obj_t zv_load_attr(zv_obj_t base, qstr attr);
// dest[0] = method or attribute, dest[1] = self when dest[0] wants it (else null); both
// null when absent.
void zv_load_method_maybe(zv_obj_t base, qstr attr, zv_obj_t *dest);
void zv_load_method(zv_obj_t base, qstr attr, zv_obj_t *dest);  // AttributeError when absent
void zv_load_method_protected(zv_obj_t obj, qstr attr, zv_obj_t *dest, bool catch_all_exc);
void zv_load_super_method(qstr attr, zv_obj_t *dest);  // dest[0] class, dest[1] self
void zv_store_attr(zv_obj_t base, qstr attr, zv_obj_t val);  // val null: delete
// A member found on type (a function, staticmethod, classmethod, ...) turned into what
// attribute access on self yields, in the method form of zv_load_method_maybe.
void zv_convert_member_lookup(zv_obj_t self, const zv_obj_type_t *type, zv_obj_t member, zv_obj_t *dest);
void zv_store_subscr_or_delete(zv_obj_t base, zv_obj_t index, zv_obj_t value);

// --- calls -----------------------------------------------------------------------------
// args: n_args positionals then n_kw (key, value) pairs.
zv_obj_t zv_call_function_0(zv_obj_t fun);
zv_obj_t zv_call_function_1(zv_obj_t fun, zv_obj_t arg);
zv_obj_t zv_call_function_2(zv_obj_t fun, zv_obj_t arg1, zv_obj_t arg2);
[[noreturn]] void zv_raise_not_callable(zv_obj_t fun);
// Inline: every call in the interpreter goes through here to the type's call slot.
inline zv_obj_t zv_call_function_n_kw(zv_obj_t fun, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    const zv_obj_type_t *type = zv_obj_get_type(fun);
    if (!ZV_OBJ_TYPE_HAS_SLOT(type, call)) {
        zv_raise_not_callable(fun);
    }
    return ZV_OBJ_TYPE_GET_SLOT(type, call)(fun, n_args, n_kw, args);
}
// args[0] method, args[1] self or null, then the arguments as above.
inline zv_obj_t zv_call_method_n_kw(size_t n_args, size_t n_kw, const zv_obj_t *args) {
    size_t adjust = args[1] == ZV_OBJ_NULL ? 0 : 1;
    return zv_call_function_n_kw(args[0], n_args + adjust, n_kw, args + 2 - adjust);
}
// The call forms with star arguments: n_args_n_kw as in the CALL_*_VAR_KW operand,
// args as left on the value stack (fun [self] positionals key/value pairs star-map).
zv_obj_t zv_call_method_n_kw_var(bool have_self, size_t n_args_n_kw, const zv_obj_t *args);

// --- iteration and unpacking --------------------------------------------------------------
zv_obj_t zv_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf);
// ZV_OBJ_STOP_ITERATION when done (StopIteration from user code is caught here).
zv_obj_t zv_iternext_allow_raise(zv_obj_t o);
zv_obj_t zv_iternext(zv_obj_t o);
// items land on the stack in reverse (the last item first), as UNPACK wants.
void zv_unpack_sequence(zv_obj_t seq, size_t num, zv_obj_t *items);
void zv_unpack_ex(zv_obj_t seq, size_t num, zv_obj_t *items);

// --- import ------------------------------------------------------------------------------
zv_obj_t zv_import_name(qstr name, zv_obj_t fromlist, zv_obj_t level);
zv_obj_t zv_import_from(zv_obj_t module, qstr name);
void zv_import_all(zv_obj_t module);

// --- modules -----------------------------------------------------------------------------
struct zv_obj_module_t {
    zv_obj_base_t base;
    zv_obj_dict_t *globals;
};
extern const zv_obj_type_t zv_type_module;
extern const zv_obj_module_t zv_module_builtins;
extern const zv_obj_module_t zv_module_gc;
extern const zv_obj_module_t zv_module_traceback;
extern const zv_obj_module_t zv_module_io;
extern const zv_obj_module_t zv_module_sys;
// A module of the normal (or, with extensible, the replaceable) built-in table, its
// __init__ called if it has one; "usys" is sys. Null when there is none.
zv_obj_t zv_module_get_builtin(qstr name, bool extensible = false);

// --- checks the interpreter makes at jumps and calls ------------------------------------------
// Raises the pending exception (KeyboardInterrupt, ...) if there is one; runs background work.
void zv_handle_pending(bool raise_exc);
// Asks the running program to stop with exc at its next check (KeyboardInterrupt from Ctrl-C).
void zv_sched_exception(zv_obj_t exc);
void zv_sched_keyboard_interrupt(void);
// The runtime's pre-built reload exception becomes pending (any thread, while the
// runtime exists: the caller keeps it from being torn down meanwhile).
void zv_sched_reload(void);

// The program output sink (print, the REPL echo).
extern const zv_print_t zv_stdout_print;

// --- helpers ---------------------------------------------------------------------------------
// The range type (start, stop, step) and its iterator.
extern const zv_obj_type_t zv_type_range;
struct zv_obj_range_t {
    zv_obj_base_t base;
    long long start;  // 64 bits: lengths and steps near the word limits must not wrap
    long long stop;
    long long step;
};
