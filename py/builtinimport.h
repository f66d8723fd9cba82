// Import: modules built into the firmware, then files found along sys.path, kept in
// sys.modules for the rest of the run.
#pragma once

#include "py/obj.h"
#include "py/objfun.h"

// Sets up sys.path, sys.argv and an empty sys.modules for a new run.
void zv_import_init(void);

// __import__(name, globals=None, locals=None, fromlist=None, level=0).
extern const zv_obj_fun_builtin_var_t zv_builtin___import___obj;
zv_obj_t zv_builtin___import__(size_t n_args, const zv_obj_t* args);

// compile, eval and exec (py/builtinevalexec.cpp).
extern const zv_obj_fun_builtin_var_t zv_builtin_compile_obj;
extern const zv_obj_fun_builtin_var_t zv_builtin_eval_obj;
extern const zv_obj_fun_builtin_var_t zv_builtin_exec_obj;

// dir, help, input and __repl_print__ (py/builtinhelp.cpp).
extern const zv_obj_fun_builtin_var_t zv_builtin_input_obj;
extern const zv_obj_fun_builtin_var_t zv_builtin_dir_obj;
extern const zv_obj_fun_builtin_var_t zv_builtin_help_obj;
extern const zv_obj_fun_builtin_fixed_t zv_builtin___repl_print___obj;
// Names (a list of str) down four columns 18 wide, as help("modules") lists them.
void zv_help_print_columns(const zv_print_t* print, zv_obj_t names);
