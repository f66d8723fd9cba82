// Module objects and the modules built into the firmware.
#pragma once

#include "py/runtime.h"

// The module registered under name in sys.modules, or a new one (globals holding
// __name__) registered there at once.
zv_obj_t zv_obj_new_module(qstr name);
bool zv_module_is_builtin(zv_obj_t module);
// The names in the normal (or replaceable) built-in table, in table order.
size_t zv_module_builtin_count(bool extensible);
qstr zv_module_builtin_name(bool extensible, size_t i);
// A built-in module's few mutable attributes: keys zero-terminated, values the slots.
// Load reads the slot; store writes it (a delete stores null).
void zv_module_generic_attr(qstr attr, zv_obj_t* dest, const qstr* keys, zv_obj_t* values);
// The attributes of sys kept in the runtime state (path, argv, modules).
void zv_module_sys_attr(qstr attr, zv_obj_t* dest);
// Names assigned into builtins this run (null before the first), and sys.modules.
zv_obj_dict_t* zv_builtins_override(void);
zv_obj_dict_t* zv_sys_modules(void);
