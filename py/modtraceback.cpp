// The traceback module: the console's exception printer with a limit, another
// traceback, chaining on or off and an output stream.
#include "py/argcheck.h"
#include "py/map.h"
#include "py/nlr.h"
#include "py/objfun.h"
#include "py/objlist.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"
#include "py/vstr.h"

namespace {

// Prints an exception, or returns its text in a list, with options for how much is shown. Both
// entry points parse their arguments into an array indexed by this enum. print_with_args then
// changes the exception's own traceback, cause and context for the length of the print and puts
// them back afterwards. With None as the file the text goes straight to the console printer, while
// a given stream and format_exception get text that render has first collected in memory.
enum { ARG_exc, ARG_value, ARG_tb, ARG_limit, ARG_file, ARG_chain, ARG_COUNT };

// value and tb default to null: not given (None given means something else).
const zv_arg_t print_args[ARG_COUNT] = {
    {ZV_QSTR_exc, ZV_ARG_OBJ | ZV_ARG_REQUIRED, {.u_obj = ZV_OBJ_NULL}},
    {ZV_QSTR_value, ZV_ARG_OBJ, {.u_obj = ZV_OBJ_NULL}},
    {ZV_QSTR_tb, ZV_ARG_OBJ, {.u_obj = ZV_OBJ_NULL}},
    {ZV_QSTR_limit, ZV_ARG_OBJ, {.u_obj = zv_const_none}},
    {ZV_QSTR_file, ZV_ARG_OBJ, {.u_obj = zv_const_none}},
    {ZV_QSTR_chain, ZV_ARG_BOOL, {.u_bool = true}},
};
// format_exception has no file.
const zv_arg_t format_args[ARG_COUNT - 1] = {
    print_args[ARG_exc], print_args[ARG_value], print_args[ARG_tb], print_args[ARG_limit], print_args[ARG_chain],
};

// The exception's fields as the printing changes them, restored afterwards.
struct saved_fields_t {
    zv_obj_traceback_t *traceback;
    zv_obj_t cause;
    zv_obj_t context;
};

// Prints the exception the arguments name; vals as parsed from print_args.
void print_with_args(const zv_print_t *print, const zv_arg_val_t *vals) {
    // A given value wins over exc, which is then not checked at all. None passed as value is not
    // null, so it is chosen here and fails the type test below.
    zv_obj_t exc = vals[ARG_value].u_obj != ZV_OBJ_NULL ? vals[ARG_value].u_obj : vals[ARG_exc].u_obj;
    if (!zv_obj_is_exception_instance(exc)) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object is not an exception"),
            zv_obj_get_type_str(exc));
    }
    zv_int_t limit = 0;  // every entry
    bool hide_traceback = false;
    if (vals[ARG_limit].u_obj != zv_const_none) {
        limit = zv_obj_get_int(vals[ARG_limit].u_obj);
        // The printer takes 0 as no limit, so a caller's 0 needs its own flag: None gives limit 0
        // and false, 0 gives limit 0 and true, 2 gives limit 2 and false.
        hide_traceback = limit == 0;
    }
    zv_obj_t tb = vals[ARG_tb].u_obj;
    zv_obj_traceback_t *replacement = nullptr;
    if (tb != ZV_OBJ_NULL) {
        if (tb == zv_const_none) {
            hide_traceback = true;
        } else if (!zv_obj_is_exact_type(tb, &zv_type_traceback)) {
            zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("%q must be a %q or None, not %s"),
                qstr(ZV_QSTR_tb), qstr(ZV_QSTR_traceback), zv_obj_get_type_str(tb));
        } else {
            replacement = zv_obj_to_ptr<zv_obj_traceback_t>(tb);
        }
    }
    // The argument checks above may raise, so they must stay ahead of the first change to the
    // exception's fields.
    zv_obj_exception_t *e = zv_obj_exception_get_native(exc);
    saved_fields_t saved = {e->traceback, e->cause, e->context};
    // Hiding is tested first, so limit=0 shows no entries even when tb is a traceback object.
    if (hide_traceback) {
        e->traceback = const_cast<zv_obj_traceback_t *>(&zv_const_empty_traceback_obj);
    } else if (replacement != nullptr) {
        e->traceback = replacement;
    }
    if (!vals[ARG_chain].u_bool) {
        e->cause = ZV_OBJ_NULL;
        e->context = ZV_OBJ_NULL;
    }
    // An error raised while printing would otherwise jump past the restoring lines and leave the
    // caller's exception altered. Both paths therefore restore the fields, and the failing one
    // then raises the same error again.
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        zv_obj_print_exception_with_limit(print, exc, limit);
        nlr_pop();
    } else {
        e->traceback = saved.traceback;
        e->cause = saved.cause;
        e->context = saved.context;
        nlr_jump(nlr.ret_val);
    }
    e->traceback = saved.traceback;
    e->cause = saved.cause;
    e->context = saved.context;
}

// The whole text as one str (the buffer is dropped to the collector).
zv_obj_t render(const zv_arg_val_t *vals) {
    vstr_t v;
    zv_print_t p;
    vstr_init_print(&v, 64, &p);
    print_with_args(&p, vals);
    return zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte *>(v.buf), v.len);
}

zv_obj_t traceback_print_exception(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    zv_arg_val_t vals[ARG_COUNT];
    zv_arg_parse_all(n_args, args, kw, ARG_COUNT, print_args, vals);
    zv_obj_t file = vals[ARG_file].u_obj;
    if (file == zv_const_none) {
        print_with_args(&zv_stdout_print, vals);
        return zv_const_none;
    }
    zv_obj_t write[3];
    // Looked up before rendering, so an object without write is refused before any text is built.
    zv_load_method_maybe(file, ZV_QSTR_write, write);
    if (write[0] == ZV_OBJ_NULL) {
        zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("'%s' object is not a writable stream"),
            zv_obj_get_type_str(file));
    }
    // The text is complete and the exception's fields are restored before the stream's write runs,
    // and a failure while rendering sends nothing to the stream.
    write[2] = render(vals);
    zv_call_method_n_kw(1, 0, write);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_KW(traceback_print_exception_obj, 1, traceback_print_exception);

zv_obj_t traceback_format_exception(size_t n_args, const zv_obj_t *args, zv_map_t *kw) {
    zv_arg_val_t given[ARG_COUNT - 1];
    zv_arg_parse_all(n_args, args, kw, ARG_COUNT - 1, format_args, given);
    // Moves the five parsed values into the six-slot layout: None fills the file slot, so chain
    // goes from index 4 to 5.
    zv_arg_val_t vals[ARG_COUNT] = {given[0], given[1], given[2], given[3], {.u_obj = zv_const_none}, given[4]};
    zv_obj_t text = render(vals);
    // The list has one item holding the whole text, not one item per line.
    return zv_obj_new_list(1, &text);
}
ZV_DEFINE_CONST_FUN_OBJ_KW(traceback_format_exception_obj, 1, traceback_format_exception);

const zv_rom_map_elem_t traceback_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_traceback)},
    {ZV_ROM_QSTR(ZV_QSTR_print_exception), ZV_ROM_PTR(&traceback_print_exception_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_format_exception), ZV_ROM_PTR(&traceback_format_exception_obj)},
};
ZV_DEFINE_CONST_DICT(traceback_module_dict, traceback_module_table);

}  // namespace

const zv_obj_module_t zv_module_traceback = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&traceback_module_dict)};
