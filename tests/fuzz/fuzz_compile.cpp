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
#include "tests/fuzz/fuzz_runtime.h"

namespace {

// The input lives in statics across the jump buffer: locals there may be clobbered.
const char *g_src;
size_t g_len;
unsigned g_mode;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_fresh_runtime<512 * 1024>();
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
        zv_bc_show_raw_code(&fuzz_sink, rc, &context->constants, ZV_SHOWBC_HEX);
        nlr_pop();
    }
    qstr_reset();
    gc_deinit();
    return 0;
}
