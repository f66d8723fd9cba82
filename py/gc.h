// The garbage-collected heap: 16-byte blocks, mark and sweep, finalisers.
//
// Only the Python thread uses it. Before a collection can run, the thread's stack top
// must be recorded (zv_stack_ctrl_init or zv_stack_set_top): the root scan walks the
// machine stack up to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py/state.h"

constexpr size_t GC_BYTES_PER_BLOCK = 16;
constexpr size_t GC_BLOCKS_PER_ATB = 4;
constexpr size_t GC_BLOCKS_PER_FTB = 8;
constexpr size_t GC_BLOCKS_PER_CTB = 8;

// gc_alloc flags.
constexpr unsigned GC_ALLOC_FLAG_HAS_FINALISER = 1;
constexpr unsigned GC_ALLOC_FLAG_DO_NOT_COLLECT = 2;  // contents hold no pointers

void gc_init(void* start, void* end);
void gc_deinit(void);
// An extra area over [start, end); its record lives in the first 36 bytes.
void gc_add(void* start, void* end);

// Zeroed memory or null (0 bytes, heap locked, or no room even after collecting and
// growing).
void* gc_alloc(size_t n_bytes, unsigned alloc_flags);
void gc_free(void* ptr);
void* gc_realloc(void* ptr, size_t n_bytes, bool allow_move);
// Bytes of the allocation that ptr heads (a multiple of 16), 0 if ptr heads none.
size_t gc_nbytes(const void* ptr);

// The full collection: registers and machine stack, state roots, Python stack, port roots.
// Does nothing when called while a collection runs (e.g. from a finaliser).
// Finalisers run with the heap locked and under a handler (an exception is reported on
// the console). An object whose finaliser ran is freed by the next collection, so one
// that stored `self` somewhere reachable stays valid; its finaliser never runs again.
void gc_collect(void);
void gc_collect_start(void);
void gc_collect_root(void** ptrs, size_t count);
void gc_collect_ptr(void* ptr);
void gc_collect_end(void);
// Runs every finaliser and frees every block; extra areas go back to the port.
void gc_sweep_all(void);

bool gc_ptr_on_heap(const void* ptr);
zv_state_mem_area_t* gc_get_ptr_area(const void* ptr);

// Lock depth: bit 0 while a collection runs; each gc_lock adds 2. Locked = non-zero.
bool gc_is_locked(void);
void gc_lock(void);
void gc_unlock(void);
// A heap exists (the first area has a pool).
bool gc_alloc_possible(void);

typedef struct {
  size_t total;          // bytes in all pools
  size_t used;           // bytes in use
  size_t free;           // bytes free
  size_t max_free;       // longest run of free blocks, in blocks
  size_t num_1block;     // allocations of exactly 1 block
  size_t num_2block;     // allocations of exactly 2 blocks
  size_t max_block;      // largest allocation, in blocks
  size_t max_new_split;  // gc_get_max_new_split()
} gc_info_t;
void gc_info(gc_info_t* info);

// The largest block the port allocator can give now (bounds heap growth).
size_t gc_get_max_new_split(void);

// Size of an extra area able to hold `blocks` blocks, record and tables included.
size_t gc_compute_heap_size(size_t blocks);

// --- What the heap needs from the port (supervisor/port.h has the rest).
extern "C" {
void* port_malloc(size_t size, bool dma_capable);
void port_free(void* ptr);
size_t port_heap_get_largest_free_size(void);
// Scans the port's own roots with gc_collect_root/gc_collect_ptr.
void port_gc_collect(void);
}
