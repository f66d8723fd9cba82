// Fuzz target: source text through the lexer, parser, compiler and the disassembler.
// Every input must end in a compiled module or a Python exception; crashes, hangs and
// sanitizer reports are the findings.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "py/compile.h"
#include "py/gc.h"
#include "py/lexer.h"
#include "py/nlr.h"
#include "py/parse.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/showbc.h"
#include "py/stackctrl.h"
#include "py/state.h"

namespace {

alignas(16) uint8_t heap_mem[512 * 1024];
alignas(8) uint8_t pystack_mem[4096];

// A fresh heap per input keeps inputs independent; a small one also reaches the
// out-of-memory paths.
[[gnu::noinline]] void fresh_runtime() {
    std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
    gc_init(heap_mem, heap_mem + sizeof(heap_mem));
    zv_pystack_init(pystack_mem, pystack_mem + sizeof(pystack_mem));
    qstr_init();
}

// The disassembly is decoded in full and thrown away: it walks every emitted
// instruction, operand and prelude field, so malformed output reads out of bounds.
void discard(void *, const char *, size_t) {}
const zv_print_t sink = {nullptr, discard};

// The input lives in statics across the jump buffer: locals there may be clobbered.
const char *g_src;
size_t g_len;
unsigned g_mode;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fresh_runtime();
    zv_stack_ctrl_init();
    zv_stack_set_limit(256 * 1024);
    // The first byte picks the input kind (and the REPL treatment).
    g_mode = size > 0 ? data[0] % 3 : 0;
    g_src = size > 0 ? reinterpret_cast<const char *>(data + 1) : "";
    g_len = size > 0 ? size - 1 : 0;
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        qstr file = qstr_from_str("fuzz.py");
        zv_lexer_t *lex = zv_lexer_new_from_str_len(file, g_src, g_len, 0);
        zv_parse_input_kind_t kind = g_mode == 1 ? ZV_PARSE_SINGLE_INPUT
                                   : g_mode == 2 ? ZV_PARSE_EVAL_INPUT
                                                 : ZV_PARSE_FILE_INPUT;
        zv_parse_tree_t tree = zv_parse(lex, kind);
        zv_module_context_t *context = nullptr;
        zv_raw_code_t *rc = zv_compile_to_raw_code(&tree, file, g_mode == 1, &context);
        zv_bc_show_raw_code(&sink, rc, &context->constants, ZV_SHOWBC_HEX);
        nlr_pop();
    }
    qstr_reset();
    gc_deinit();
    return 0;
}
