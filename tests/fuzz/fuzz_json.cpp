// Fuzz target: outside text through the JSON reader (json.loads of bytes or str, and
// json.load from a native stream until it runs dry), then every value read through
// json.dumps and back. Findings: crashes, sanitizer reports, and text written by dumps
// that loads calls malformed (only non-finite floats print as text JSON lacks).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "py/gc.h"
#include "py/map.h"
#include "py/nlr.h"
#include "py/objmodule.h"
#include "py/objstr.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/runtime.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "py/stream.h"
#include "tests/fuzz/fuzz_runtime.h"

extern const zv_obj_module_t zv_module_json;

namespace {

// The input lives in statics across the jump buffers: locals there may be clobbered.
const uint8_t *g_src;
size_t g_len;
size_t g_pos;
unsigned g_mode;

zv_uint_t input_read(zv_obj_t, void *buf, zv_uint_t size, int *errcode) {
    (void)errcode;
    size_t n = size < g_len - g_pos ? size : g_len - g_pos;
    std::memcpy(buf, g_src + g_pos, n);
    g_pos += n;
    return n;
}
const zv_stream_p_t input_p = {0, input_read, nullptr, nullptr, 0, 0, 0, 0};
ZV_DEFINE_CONST_OBJ_TYPE(input_type, ZV_QSTR_BytesIO, ZV_TYPEFLAG_NONE, protocol, &input_p);
const zv_obj_base_t input_stream = {&input_type};

zv_obj_t json_fun(const char *name) {
    zv_map_elem_t *e = zv_map_lookup(&zv_module_json.globals->map, zv_obj_new_qstr(qstr_from_str(name)), ZV_MAP_LOOKUP);
    if (e == nullptr) {
        std::abort();
    }
    return e->value;
}

bool is_value_error(zv_obj_t exc) { return zv_obj_is_subclass_fast(zv_obj_get_type(exc), &zv_type_ValueError); }

// What dumps writes, loads reads (short of the heap or the C stack running out).
void check_round_trip(zv_obj_t value) {
    nlr_buf_t nlr;
    if (nlr_push(&nlr) != 0) {
        return;  // dumps itself may run out of heap or stack: not a finding
    }
    zv_obj_t text = zv_call_function_1(json_fun("dumps"), value);
    nlr_pop();
    size_t len;
    const byte *d = zv_obj_str_get_data(text, &len);
    if (memmem(d, len, "inf", 3) != nullptr || memmem(d, len, "nan", 3) != nullptr) {
        return;
    }
    if (nlr_push(&nlr) == 0) {
        zv_call_function_1(json_fun("loads"), text);
        nlr_pop();
    } else if (is_value_error(static_cast<zv_obj_t>(nlr.ret_val))) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_fresh_runtime<512 * 1024>();
    // The first byte picks the source: bytes, str (when the text is UTF-8) or a stream.
    g_mode = size > 0 ? data[0] % 3 : 0;
    g_src = size > 0 ? data + 1 : data;
    g_len = size > 0 ? size - 1 : 0;
    g_pos = 0;
    nlr_buf_t nlr;
    if (g_mode == 2) {
        // one value per load, until the stream has nothing left or the text goes bad
        while (g_pos < g_len) {
            size_t before = g_pos;
            if (nlr_push(&nlr) != 0) {
                break;
            }
            zv_obj_t v = zv_call_function_1(json_fun("load"), zv_obj_from_ptr(&input_stream));
            nlr_pop();
            check_round_trip(v);
            if (g_pos == before) {
                std::abort();  // a value read from no bytes
            }
        }
    } else if (g_mode == 0 || utf8_check(g_src, g_len)) {
        if (nlr_push(&nlr) == 0) {
            zv_obj_t src = g_mode == 0 ? zv_obj_new_bytes(g_src, g_len)
                                       : zv_obj_new_str(reinterpret_cast<const char *>(g_src), g_len);
            zv_obj_t v = zv_call_function_1(json_fun("loads"), src);
            nlr_pop();
            check_round_trip(v);
        }
    }
    qstr_reset();
    gc_deinit();
    return 0;
}
