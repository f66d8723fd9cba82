// Compile-only mode: source in, disassembly (or the SyntaxError) out on the console.
#include <zephyr/device.h>
#include <zephyr/drivers/uart.h>
#include <zephyr/sys/printk.h>

#include <cstring>

#include "py/compile.h"
#include "py/gc.h"
#include "py/lexer.h"
#include "py/nlr.h"
#include "py/parse.h"
#include "py/persistentcode.h"
#include "py/print.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/runtime_raise.h"
#include "py/showbc.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "sim/app.h"

namespace {

// A compile-only run has the heap to itself; room for modules far larger than the
// chip's own heap would take (the compile benchmark's 5,000 lines need about 0.5 MiB).
alignas(16) uint8_t compile_heap[2 * 1024 * 1024];
alignas(8) uint8_t compile_pystack[4 * 1024];

void console_strn(void *data, const char *str, size_t len) {
    const struct device *console = static_cast<const struct device *>(data);
    for (size_t i = 0; i < len; i++) {
        uart_poll_out(console, static_cast<unsigned char>(str[i]));
    }
}

}  // namespace

namespace {

// The caller sets the stack top first (in its own frame, so the collector sees its locals).
void start_runtime() {
    zv_stack_set_limit(256 * 1024);
    gc_init(compile_heap, compile_heap + sizeof(compile_heap));
    zv_pystack_init(compile_pystack, compile_pystack + sizeof(compile_pystack));
    qstr_init();
}

struct save_sink_t {
    emberlyn_write_fn write;
    void *handle;
};

void save_strn(void *data, const char *str, size_t len) {
    auto *sink = static_cast<save_sink_t *>(data);
    sink->write(sink->handle, str, len);
}

}  // namespace

extern "C" int emberlyn_compile_save(const char *filename, const char *source, size_t len, emberlyn_write_fn write,
    void *handle) {
    zv_print_t console = {const_cast<struct device *>(DEVICE_DT_GET(DT_NODELABEL(cdc_acm_uart0))), console_strn};
    std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
    zv_stack_ctrl_init();
    start_runtime();
    save_sink_t sink = {write, handle};
    zv_print_t out = {&sink, save_strn};
    int status = 0;
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        qstr src_name = qstr_from_str(filename);
        zv_lexer_t *lex = zv_lexer_new_from_str_len(src_name, source, len, 0);
        zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
        zv_compiled_module_t cm;
        cm.rc = zv_compile_to_raw_code(&tree, src_name, false, &cm.context);
        zv_raw_code_save(&cm, &out);
        nlr_pop();
    } else {
        zv_obj_print_exception(&console, static_cast<zv_obj_t>(nlr.ret_val));
        status = 1;
    }
    gc_deinit();
    return status;
}

extern "C" int emberlyn_compile_show(const char *filename, const char *source, size_t len) {
    zv_print_t print = {const_cast<struct device *>(DEVICE_DT_GET(DT_NODELABEL(cdc_acm_uart0))), console_strn};
    std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
    zv_stack_ctrl_init();
    start_runtime();

    int status = 0;
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        qstr src_name = qstr_from_str(filename);
        zv_lexer_t *lex = zv_lexer_new_from_str_len(src_name, source, len, 0);
        zv_parse_tree_t tree = zv_parse(lex, ZV_PARSE_FILE_INPUT);
        zv_module_context_t *context = nullptr;
        zv_raw_code_t *rc = zv_compile_to_raw_code(&tree, src_name, false, &context);
        // Nothing collects during a compilation of this size, so the highest block
        // ever used bounds the peak; the log line is what the compile benchmark reads.
        gc_info_t info;
        gc_info(&info);
        size_t high_water = (ZV_STATE_MEM(area).gc_last_used_block + 1) * GC_BYTES_PER_BLOCK;
        printk("compile: %u source bytes, heap high-water %u bytes, %u bytes in use after\n", unsigned(len),
               unsigned(high_water), unsigned(info.used));
        zv_bc_show_raw_code(&print, rc, &context->constants, ZV_SHOWBC_HEX);
        nlr_pop();
    } else {
        zv_obj_print_exception(&print, static_cast<zv_obj_t>(nlr.ret_val));
        status = 1;
    }
    gc_deinit();
    return status;
}
