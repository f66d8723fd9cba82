// Fuzz target: number text through the decimal parser (float, imaginary and complex
// forms), then every float it yields through every presentation at every precision.
// Findings: crashes, sanitizer reports, a text that overruns its buffer, and a repr
// that does not read back to the same float.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "py/gc.h"
#include "py/nlr.h"
#include "py/obj.h"
#include "py/objcomplex.h"
#include "py/parsenum.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "tests/fuzz/fuzz_runtime.h"

namespace {

uint32_t top30(float f) {
    return std::bit_cast<uint32_t>(f) & ~3u;
}

void check_formats(float f) {
    static const char kFmts[] = "eEfFgG";
    static const int kPrecs[] = {-1, 0, 1, 2, 5, 6, 8, 9, 12, 17, 25, 40, ZV_FLOAT_REPR_PREC};
    for (size_t size : {size_t(19), size_t(30), size_t(33)}) {
        for (char fmt : kFmts) {
            for (int prec : kPrecs) {
                for (bool alt : {false, true}) {
                    char buf[40 + 8];
                    std::memset(buf, 'X', sizeof(buf));
                    size_t n = zv_format_float(f, buf, size, fmt, prec, alt ? '+' : 0, alt);
                    if (n >= size || buf[n] != '\0' || buf[size] != 'X' || std::strlen(buf) != n) {
                        std::abort();
                    }
                }
            }
        }
    }
    if (std::isfinite(f)) {
        char buf[32];
        size_t n = zv_format_float(f, buf, sizeof(buf), 'g', ZV_FLOAT_REPR_PREC, 0);
        float back = 0;
        const char *s = buf[0] == '-' ? buf + 1 : buf;
        zv_parse_float_internal(s, n - size_t(s - buf), &back);
        if (buf[0] == '-') {
            back = -back;
        }
        if (top30(back) != top30(zv_obj_float_get(zv_obj_new_float(f)))) {
            std::abort();  // repr must read back
        }
    }
}

const char *g_src;
size_t g_len;
bool g_imag, g_force;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_fresh_runtime<64 * 1024>();
    unsigned mode = size > 0 ? data[0] % 3 : 0;
    g_imag = mode != 0;
    g_force = mode == 2;
    g_src = size > 0 ? reinterpret_cast<const char *>(data + 1) : "";
    g_len = size > 0 ? size - 1 : 0;
    float internal = 0;
    zv_parse_float_internal(g_src, g_len, &internal);  // no runtime needed, never raises
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        zv_obj_t o = zv_parse_num_decimal(g_src, g_len, g_imag, g_force, nullptr);
        nlr_pop();
        if (zv_obj_is_float(o)) {
            check_formats(zv_obj_float_get(o));
        } else {
            zv_float_t re, im;
            zv_obj_complex_get(o, &re, &im);
            check_formats(re);
            check_formats(im);
        }
    }
    check_formats(internal);
    qstr_reset();
    gc_deinit();
    return 0;
}
