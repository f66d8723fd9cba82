// The m_malloc family over the garbage-collected heap. Every block is zeroed.
#pragma once

#include <cstddef>
#include <cstdint>

// Option bits passed to m_malloc_helper.
constexpr unsigned M_MALLOC_RAISE_ERROR = 0x2;
constexpr unsigned M_MALLOC_COLLECT = 0x4;         // contents may hold pointers
constexpr unsigned M_MALLOC_WITH_FINALISER = 0x8;

void* m_malloc_helper(size_t num_bytes, unsigned flags);

void* m_malloc(size_t num_bytes);                        // scanned, raises
void* m_malloc0(size_t num_bytes);                       // same as m_malloc
void* m_malloc_maybe(size_t num_bytes);                  // scanned, null on failure
void* m_malloc_without_collect(size_t num_bytes);        // not scanned, raises
void* m_malloc_maybe_without_collect(size_t num_bytes);  // not scanned, null on failure
void* m_malloc_with_finaliser(size_t num_bytes);         // scanned, finaliser, raises
// Moves if needed; raises MemoryError when n > 0 and no memory.
void* m_realloc(void* ptr, size_t new_num_bytes);
void* m_realloc_maybe(void* ptr, size_t new_num_bytes, bool allow_move);
void m_free(void* ptr);

// Typed helpers.
template <typename T>
inline T* m_new(size_t n) {
  // An overflowing count asks for the impossible, so it fails as a memory error.
  return static_cast<T*>(m_malloc(n > SIZE_MAX / sizeof(T) ? SIZE_MAX : sizeof(T) * n));
}
template <typename T>
inline T* m_new_obj() {
  return static_cast<T*>(m_malloc(sizeof(T)));
}
