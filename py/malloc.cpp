// The m_malloc family: option bits onto gc_alloc flags, failures onto MemoryError.
#include "py/malloc.h"

#include "py/gc.h"
#include "py/runtime_raise.h"

// Turns the option bits of the m_malloc variants into collector flags in one helper, which raises
// on failure only when asked. The variants differ only in the bits they pass. Reallocating and
// freeing go straight to the collector, with m_realloc adding its own failure check.
void* m_malloc_helper(size_t num_bytes, unsigned flags) {
  unsigned gc_flags = 0;
  // The bit is inverted: leaving out M_MALLOC_COLLECT sets the do-not-collect flag, so flags of 0
  // give an unscanned block.
  if (!(flags & M_MALLOC_COLLECT)) gc_flags |= GC_ALLOC_FLAG_DO_NOT_COLLECT;
  if (flags & M_MALLOC_WITH_FINALISER) gc_flags |= GC_ALLOC_FLAG_HAS_FINALISER;
  void* p = gc_alloc(num_bytes, gc_flags);
  // A null result for zero bytes is not a failure and is returned as it is.
  if (p == nullptr && num_bytes != 0 && (flags & M_MALLOC_RAISE_ERROR)) m_malloc_fail(num_bytes);
  return p;
}

void* m_malloc(size_t num_bytes) { return m_malloc_helper(num_bytes, M_MALLOC_RAISE_ERROR | M_MALLOC_COLLECT); }
void* m_malloc0(size_t num_bytes) { return m_malloc(num_bytes); }
void* m_malloc_maybe(size_t num_bytes) { return m_malloc_helper(num_bytes, M_MALLOC_COLLECT); }
void* m_malloc_without_collect(size_t num_bytes) { return m_malloc_helper(num_bytes, M_MALLOC_RAISE_ERROR); }
void* m_malloc_maybe_without_collect(size_t num_bytes) { return m_malloc_helper(num_bytes, 0); }
void* m_malloc_with_finaliser(size_t num_bytes) {
  return m_malloc_helper(num_bytes, M_MALLOC_RAISE_ERROR | M_MALLOC_COLLECT | M_MALLOC_WITH_FINALISER);
}

void* m_realloc(void* ptr, size_t new_num_bytes) {
  void* p = gc_realloc(ptr, new_num_bytes, true);
  if (p == nullptr && new_num_bytes != 0) m_malloc_fail(new_num_bytes);
  return p;
}

void* m_realloc_maybe(void* ptr, size_t new_num_bytes, bool allow_move) {
  return gc_realloc(ptr, new_num_bytes, allow_move);
}

void m_free(void* ptr) { gc_free(ptr); }
