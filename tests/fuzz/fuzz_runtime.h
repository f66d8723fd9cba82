// What every fuzz target starts each input from: a fresh runtime, so inputs stay
// independent. A small heap also reaches the out-of-memory paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "py/gc.h"
#include "py/print.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/stackctrl.h"
#include "py/state.h"

template <size_t HeapBytes>
[[gnu::noinline]] void fuzz_fresh_runtime() {
    alignas(16) static uint8_t heap_mem[HeapBytes];
    alignas(8) static uint8_t pystack_mem[4096];
    std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
    gc_init(heap_mem, heap_mem + sizeof(heap_mem));
    zv_pystack_init(pystack_mem, pystack_mem + sizeof(pystack_mem));
    qstr_init();
    zv_stack_ctrl_init();
    zv_stack_set_limit(256 * 1024);
}

// Output that is produced in full (so every byte of it is read) and thrown away.
inline void fuzz_discard(void *, const char *, size_t) {}
inline const zv_print_t fuzz_sink = {nullptr, fuzz_discard};
