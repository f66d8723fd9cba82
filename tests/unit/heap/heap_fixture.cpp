/*
 * Gives heap tests a fixed-memory garbage-collected heap and a separate TLSF pool behind the port
 * calls. Set-up clears shared state and builds the pool before the heap; tests then use roots,
 * counters and captured console text to observe collections and port traffic.
 */
#include "heap_fixture.h"

#include <cstring>

#include "py/state.h"

namespace heaptest {

void* roots[kRoots];
std::string console;
tlsf_t port_tlsf = nullptr;
int port_mallocs = 0;
int port_frees = 0;

namespace {
alignas(16) uint8_t port_mem[1 << 20];
alignas(16) uint8_t heap_mem[256 * 1024];

void largest_walker(void*, size_t size, int used, void* user) {
  auto* largest = static_cast<size_t*>(user);
  if (!used && size > *largest) *largest = size;
}
void count_walker(void*, size_t, int used, void* user) {
  if (used) ++*static_cast<size_t*>(user);
}
}  // namespace

void port_setup(size_t bytes) {
  port_mallocs = port_frees = 0;
  // Zero bytes means no pool: port_malloc then returns null and the largest free size reads 0.
  // Other sizes must fit the 1 MiB port_mem.
  port_tlsf = bytes ? tlsf_create_with_pool(port_mem, bytes, 0) : nullptr;
}

size_t port_used_blocks() {
  size_t n = 0;
  if (port_tlsf) tlsf_walk_pool(tlsf_get_pool(port_tlsf), count_walker, &n);
  return n;
}

// XOR disguises the address so a stack scan does not take the handle for a pointer; the same XOR
// in reveal restores it.
Handle hide(const void* p) { return Handle{reinterpret_cast<uintptr_t>(p) ^ kHideKey}; }
void* reveal(Handle h) { return reinterpret_cast<void*>(h.enc ^ kHideKey); }
size_t live_bytes(Handle h) { return gc_nbytes(reveal(h)); }

void scrub_stack() {
  // volatile keeps the compiler from dropping these otherwise unread writes.
  volatile uint8_t buf[16 * 1024];
  for (auto& b : buf) b = 0;
}

void collect() {
  scrub_stack();
  gc_collect();
}

void HeapTest::SetUp() {
  console.clear();
  std::memset(roots, 0, sizeof(roots));
  std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
  port_setup(256 * 1024);
  init_heap(kHeapBytes);
  // The test body's frame will lie where set-up's callees left heap addresses behind.
  scrub_stack();
}

void HeapTest::init_heap(size_t bytes) {
  // On failure this returns before gc_init, leaving the heap uninitialised.
  ASSERT_LE(bytes, sizeof(heap_mem));
  gc_init(heap_mem, heap_mem + bytes);
}

void HeapTest::TearDown() {
  std::memset(roots, 0, sizeof(roots));
  gc_deinit();
  std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
  // Cleared after gc_deinit, so a port_free made during it still has its pool.
  port_tlsf = nullptr;
}

}  // namespace heaptest

// The console sink of the firmware's printing.
void plat_print_strn(void*, const char* str, size_t len) { heaptest::console.append(str, len); }

// The port services, as the heap sees them in these tests.
extern "C" {
void* port_malloc(size_t size, bool) {
  if (!heaptest::port_tlsf) return nullptr;
  void* p = tlsf_malloc(heaptest::port_tlsf, size);
  // Failed allocations are not counted.
  if (p) ++heaptest::port_mallocs;
  return p;
}
void port_free(void* ptr) {
  if (!ptr) return;
  ++heaptest::port_frees;
  tlsf_free(heaptest::port_tlsf, ptr);
}
size_t port_heap_get_largest_free_size(void) {
  if (!heaptest::port_tlsf) return 0;
  size_t largest = 0;
  tlsf_walk_pool(tlsf_get_pool(heaptest::port_tlsf), heaptest::largest_walker, &largest);
  return tlsf_fit_size(heaptest::port_tlsf, largest);
}
void port_gc_collect(void) { gc_collect_root(heaptest::roots, heaptest::kRoots); }
}
