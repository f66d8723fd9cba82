// compile, eval and exec: the compiler at run time, over text held in memory, run in
// the globals and locals the caller chooses.
#include <cstring>

#include "py/builtinimport.h"
#include "py/compile.h"
#include "py/emitglue.h"
#include "py/lexer.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/objfun.h"
#include "py/parse.h"
#include "py/runtime.h"
#include "py/state.h"

namespace {

// What compile returns: the module-level code, to be run by eval or exec.
struct zv_obj_code_t {
    zv_obj_base_t base;
    const zv_raw_code_t *rc;
    const zv_module_context_t *context;  // its constants; globals are chosen per run
};

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE_NO_SLOTS(zv_type_code, ZV_QSTR_code, ZV_TYPEFLAG_NONE);

namespace {

// Parses and compiles lex; with globals null only compiles (the code goes to *code),
// otherwise runs it with globals and locals current and returns its result. The
// caller's globals and locals come back whether or not it raises.
zv_obj_t parse_compile_execute(zv_lexer_t *lex, zv_parse_input_kind_t kind, zv_obj_dict_t *globals,
    zv_obj_dict_t *locals, zv_obj_code_t *code = nullptr) {
    zv_names_saved_t saved;  // without globals: the current ones stay
    zv_names_switch(&saved, globals != nullptr ? globals : zv_globals_get(),
        globals != nullptr ? locals : zv_locals_get());
    qstr source_name = lex->source_name;
    zv_parse_tree_t tree = zv_parse(lex, kind);
    zv_module_context_t *context = nullptr;
    zv_raw_code_t *rc = zv_compile_to_raw_code(&tree, source_name, kind == ZV_PARSE_SINGLE_INPUT, &context);
    zv_obj_t result = zv_const_none;
    if (globals == nullptr) {
        context->globals = ZV_OBJ_NULL;
        code->rc = rc;
        code->context = context;
    } else {
        result = zv_call_function_0(zv_make_function_from_proto_fun(rc, context, nullptr));
    }
    zv_names_restore();
    return result;
}

zv_obj_dict_t *dict_arg(zv_obj_t o) {
    if (!zv_obj_is_type(o, &zv_type_dict)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("globals and locals must be dicts, not '%s'"),
            zv_obj_get_type_str(o));
    }
    return zv_obj_to_ptr<zv_obj_dict_t>(o);
}

zv_obj_t eval_exec(size_t n_args, const zv_obj_t *args, zv_parse_input_kind_t kind) {
    zv_obj_dict_t *globals = zv_globals_get();
    zv_obj_dict_t *locals = zv_locals_get();
    if (n_args > 1 && args[1] != zv_const_none) {
        globals = dict_arg(args[1]);
        locals = globals;
    }
    if (n_args > 2 && args[2] != zv_const_none) {
        locals = dict_arg(args[2]);
    }
    if (zv_obj_is_type(args[0], &zv_type_code)) {
        auto *code = zv_obj_to_ptr<zv_obj_code_t>(args[0]);
        // A context of its own per run: functions an earlier run defined keep the
        // globals they were made in.
        zv_module_context_t *context = m_new_obj<zv_module_context_t>();
        *context = *code->context;
        context->globals = zv_obj_from_ptr(globals);
        zv_obj_t fun = zv_make_function_from_proto_fun(code->rc, context, nullptr);
        zv_names_saved_t saved;
        zv_names_switch(&saved, globals, locals);
        zv_obj_t result = zv_call_function_0(fun);
        zv_names_restore();
        return result;
    }
    zv_buffer_info_t buf;
    if (!zv_get_buffer(args[0], &buf, ZV_BUFFER_READ)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("%s() arg 1 must be a string, bytes or code object"),
            kind == ZV_PARSE_EVAL_INPUT ? "eval" : "exec");
    }
    zv_lexer_t *lex = zv_lexer_new_from_str_len(ZV_QSTR__lt_string_gt_, static_cast<const char *>(buf.buf), buf.len, 0);
    return parse_compile_execute(lex, kind, globals, locals);
}

zv_obj_t builtin_eval(size_t n_args, const zv_obj_t *args) { return eval_exec(n_args, args, ZV_PARSE_EVAL_INPUT); }

zv_obj_t builtin_exec(size_t n_args, const zv_obj_t *args) {
    eval_exec(n_args, args, ZV_PARSE_FILE_INPUT);
    return zv_const_none;
}

zv_obj_t builtin_compile(size_t n_args, const zv_obj_t *args) {
    (void)n_args;  // flags, dont_inherit and optimize change nothing here
    if (!zv_obj_is_str(args[1])) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("compile() arg 2 must be str, not %s"), zv_obj_get_type_str(args[1]));
    }
    zv_parse_input_kind_t kind;
    if (!zv_obj_is_str(args[2])) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("compile() arg 3 must be str, not %s"), zv_obj_get_type_str(args[2]));
    }
    const char *mode = zv_obj_str_get_str(args[2]);
    if (strcmp(mode, "exec") == 0) {
        kind = ZV_PARSE_FILE_INPUT;
    } else if (strcmp(mode, "eval") == 0) {
        kind = ZV_PARSE_EVAL_INPUT;
    } else if (strcmp(mode, "single") == 0) {
        kind = ZV_PARSE_SINGLE_INPUT;
    } else {
        zv_raise_ValueError(ZV_ERROR_TEXT("compile() mode must be 'exec', 'eval' or 'single'"));
    }
    zv_buffer_info_t buf;
    if (!zv_get_buffer(args[0], &buf, ZV_BUFFER_READ)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("compile() arg 1 must be a string or bytes"));
    }
    size_t name_len;
    const char *name = reinterpret_cast<const char *>(zv_obj_str_get_data(args[1], &name_len));
    zv_lexer_t *lex =
        zv_lexer_new_from_str_len(qstr_from_strn(name, name_len), static_cast<const char *>(buf.buf), buf.len, 0);
    auto *code = zv_obj_malloc<zv_obj_code_t>(&zv_type_code);
    code->rc = nullptr;
    code->context = nullptr;
    parse_compile_execute(lex, kind, nullptr, nullptr, code);
    return zv_obj_from_ptr(code);
}

}  // namespace

ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_builtin_compile_obj, 3, 6, builtin_compile);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_builtin_eval_obj, 1, 3, builtin_eval);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_builtin_exec_obj, 1, 3, builtin_exec);
