// Direct-run mode: one program from the host, run once on a fresh runtime, its output
// on the console, the uncaught exception's traceback on the log (as CPython's goes to
// stderr), and the run's status as the exit status.
#include <zephyr/sys/printk.h>

#include <cstring>

#include "py/runtime_raise.h"
#include "py/compile.h"
#include "py/gc.h"
#include "py/lexer.h"
#include "py/nlr.h"
#include "py/objfun.h"
#include "py/parse.h"
#include "py/runtime.h"
#include "sim/app.h"
#include "supervisor/shared/serial.h"
#include "supervisor/shared/filesystem.h"
#include "supervisor/shared/main.h"

namespace {

void log_strn(void *data, const char *str, size_t len) {
    (void)data;
    printk("%.*s", int(len), str);
}

const zv_print_t log_print = {nullptr, log_strn};

// SystemExit(code): None 0, an int itself, anything else printed and 1.
int system_exit_status(zv_obj_t exc) {
    zv_obj_t value = zv_obj_exception_get_value(exc);
    if (value == ZV_OBJ_NULL || value == zv_const_none) {
        return 0;
    }
    zv_int_t code;
    if (zv_obj_get_int_maybe(value, &code)) {
        return int(code & 0xff);
    }
    zv_obj_print_helper(&log_print, value, PRINT_STR);
    zv_print_str(&log_print, "\n");
    return 1;
}

int run_source(const char *filename, const char *source, size_t len) {
    int status = 0;
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        qstr src_name = qstr_from_str(filename);
        zv_lexer_t *lex = zv_lexer_new_from_str_len(src_name, source, len, 0);
        zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
        zv_module_context_t *context = nullptr;
        zv_raw_code_t *rc = zv_compile_to_raw_code(&tree, src_name, false, &context);
        zv_obj_t fun = zv_make_function_from_proto_fun(rc, context, nullptr);
        zv_call_function_0(fun);
        nlr_pop();
    } else {
        zv_obj_t exc = static_cast<zv_obj_t>(nlr.ret_val);
        if (zv_obj_exception_match(exc, &zv_type_SystemExit)) {
            status = system_exit_status(exc);
        } else {
            zv_obj_print_exception(&log_print, exc);
            status = zv_obj_exception_match(exc, &zv_type_KeyboardInterrupt) ? 130 : 1;
        }
    }
    return status;
}

}  // namespace

extern "C" int emberlyn_direct_run(const char *filename, const char *source, size_t len) {
    // With a flash image the drive is mounted at "/" (a blank image is formatted and
    // populated as on a new board) and the run starts there, as a program pass does.
    if (sim_direct_flash_attached() && !filesystem_init(true, false)) {
        printk("emberlyn: the drive on the flash image could not be mounted\n");
        return 1;
    }
    serial_set_line_end_translation(false);
    // The same start and clean-up as a program pass of the main loop.
    start_zv(SAFE_MODE_NONE);
    int status = run_source(filename, source, len);
    cleanup_after_vm(ZV_OBJ_NULL);
    return status;
}
