// Fuzz target: compiled-module files through the loader, then the disassembler over
// whatever loaded. Every input must end in a loaded module or a Python exception; a
// loaded module's function data is walked in full, so anything the loader let through
// that indexes outside its tables or runs off its data is a sanitizer finding.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "py/gc.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/persistentcode.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/showbc.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "tests/fuzz/fuzz_runtime.h"

namespace {

// Statics across the jump buffer: locals there may be clobbered.
const uint8_t *g_data;
size_t g_size;
zv_compiled_module_t g_cm;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_fresh_runtime<512 * 1024>();
    g_data = data;
    g_size = size;
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        g_cm.context = m_new_obj<zv_module_context_t>();
        g_cm.rc = nullptr;
        zv_raw_code_load_mem(g_data, g_size, &g_cm);
        zv_bc_show_raw_code(&fuzz_sink, g_cm.rc, &g_cm.context->constants, ZV_SHOWBC_HEX);
        nlr_pop();
    }
    qstr_reset();
    gc_deinit();
    return 0;
}
