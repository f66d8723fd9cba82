// Two-level segregated fit allocator: constant-time malloc/free over caller-given pools.
// Blocks are 8-byte aligned. Not thread-safe; the caller serialises.
#pragma once

#include <cstddef>

typedef void* tlsf_t;
typedef void* pool_t;

// Places the control structure at the start of mem and the first pool after it.
// max_bytes is the largest pool the allocator accepts (0: no bound beyond the design).
// Returns null if mem cannot hold the control structure and a minimal pool.
tlsf_t tlsf_create_with_pool(void* mem, size_t bytes, size_t max_bytes);
pool_t tlsf_get_pool(tlsf_t tlsf);
pool_t tlsf_add_pool(tlsf_t tlsf, void* mem, size_t bytes);
// Removes a pool that has no block in use.
void tlsf_remove_pool(tlsf_t tlsf, pool_t pool);

void* tlsf_malloc(tlsf_t tlsf, size_t bytes);
void tlsf_free(tlsf_t tlsf, void* ptr);
// Null ptr: malloc. Zero size: free, returns null. On failure ptr stays valid.
void* tlsf_realloc(tlsf_t tlsf, void* ptr, size_t size);

// Usable bytes of an allocated block (at least what was asked for).
size_t tlsf_block_size(void* ptr);

// Visits every block of a pool in address order.
typedef void (*tlsf_walker)(void* ptr, size_t size, int used, void* user);
void tlsf_walk_pool(pool_t pool, tlsf_walker walker, void* user);

// The largest request tlsf_malloc is sure to serve from a free block of block_size
// usable bytes (a size as reported by the walker).
size_t tlsf_fit_size(tlsf_t tlsf, size_t block_size);

// Bytes of the control structure, and per-pool / per-block overheads.
size_t tlsf_size(void);
size_t tlsf_pool_overhead(void);
size_t tlsf_alloc_overhead(void);

// Checks the free lists and the physical chains; 0 when consistent.
int tlsf_check(tlsf_t tlsf);
int tlsf_check_pool(pool_t pool);
