// The memory outside the Python heap: TLSF over the board's free RAM regions, with the
// platform malloc behind it. Heaps and Python stacks of each run, caches and buffers
// that outlive a run come from here. The USB drive's thread allocates the flash cache
// while the main thread allocates heaps, so every call holds the allocator's mutex.
#include <cstdlib>
#include <cstring>

#include <zephyr/kernel.h>
#include <zephyr/sys/printk.h>

#include "ports/zephyr/boards/nrf5340dk/board_memory.h"
#include "py/gc.h"
#include "sim/faults.h"
#include "supervisor/port.h"
#include "tlsf/tlsf.h"

namespace {

tlsf_t heap = nullptr;
pool_t pools[BOARD_RAM_REGION_COUNT];
uint8_t valid_pool_count = 0;
uint8_t* zephyr_malloc_bottom = nullptr;
uint8_t* zephyr_malloc_top = nullptr;
size_t tlsf_heap_used = 0;
K_MUTEX_DEFINE(heap_mutex);

void heap_lock() { k_mutex_lock(&heap_mutex, K_FOREVER); }
void heap_unlock() { k_mutex_unlock(&heap_mutex); }

bool in_tlsf_pool(const void* ptr) {
  auto* p = static_cast<const uint8_t*>(ptr);
  for (size_t i = 0; i < BOARD_RAM_REGION_COUNT; ++i) {
    if (pools[i] != nullptr && p >= ram_bounds[2 * i] && p < ram_bounds[2 * i + 1]) return true;
  }
  return false;
}

void largest_free_walker(void* ptr, size_t size, int used, void* user) {
  (void)ptr;
  auto* largest = static_cast<size_t*>(user);
  if (!used && size > *largest) *largest = size;
}

}  // namespace

extern "C" void port_heap_init(void) {
  heap_lock();
  // Where the platform malloc arena lies: a region holding it is not ours to give out.
  void* probe = std::malloc(32);
  auto probe_at = reinterpret_cast<uintptr_t>(probe);
  std::free(probe);
  for (size_t i = 0; i < BOARD_RAM_REGION_COUNT; ++i) {
    uint8_t* start = ram_bounds[2 * i];
    uint8_t* end = ram_bounds[2 * i + 1];
    size_t size = static_cast<size_t>(end - start);
    pools[i] = nullptr;
    if (size < 1024) {
      printk("Skipping region because the linker filled it up.\n");
      continue;
    }
    if (probe_at >= reinterpret_cast<uintptr_t>(start) && probe_at < reinterpret_cast<uintptr_t>(end)) {
      zephyr_malloc_bottom = start;
      zephyr_malloc_top = end;
      printk("Skipping region because Zephyr malloc is within bounds\n");
      continue;
    }
    printk("Init heap at %p - %p with size %d\n", static_cast<void*>(start), static_cast<void*>(end),
           static_cast<int>(size));
    if (valid_pool_count == 0) {
      heap = tlsf_create_with_pool(start, size, tavrin_max_ram_size);
      if (heap == nullptr) continue;
      pools[i] = tlsf_get_pool(heap);
    } else {
      pools[i] = tlsf_add_pool(heap, start, size);
      if (pools[i] == nullptr) continue;
    }
    ++valid_pool_count;
  }
  heap_unlock();
}

void port_heap_reset_for_tests(void) {
  heap_lock();
  heap = nullptr;
  for (auto& p : pools) p = nullptr;
  valid_pool_count = 0;
  zephyr_malloc_bottom = zephyr_malloc_top = nullptr;
  tlsf_heap_used = 0;
  heap_unlock();
}

bool port_heap_check_for_tests(void) {
  heap_lock();
  bool ok = heap == nullptr || tlsf_check(heap) == 0;
  for (size_t i = 0; ok && i < BOARD_RAM_REGION_COUNT; ++i) {
    if (pools[i] != nullptr) ok = tlsf_check_pool(pools[i]) == 0;
  }
  heap_unlock();
  return ok;
}

extern "C" void* port_malloc(size_t size, bool dma_capable) {
  (void)dma_capable;  // all RAM is DMA-capable on this chip
  // The bench's allocation fault (simulated board only): the one place it is asked.
  if (sim_malloc_should_fail()) return nullptr;
  heap_lock();
  void* p = valid_pool_count > 0 ? tlsf_malloc(heap, size) : nullptr;
  if (p != nullptr) tlsf_heap_used += tlsf_block_size(p);
  heap_unlock();
  return p != nullptr ? p : std::malloc(size);
}

extern "C" void port_free(void* ptr) {
  if (ptr == nullptr) return;
  heap_lock();
  bool ours = in_tlsf_pool(ptr);
  if (ours) {
    tlsf_heap_used -= tlsf_block_size(ptr);
    tlsf_free(heap, ptr);
  }
  heap_unlock();
  if (!ours) std::free(ptr);
}

extern "C" void* port_realloc(void* ptr, size_t size, bool dma_capable) {
  if (ptr == nullptr) return port_malloc(size, dma_capable);
  if (size == 0) {
    port_free(ptr);
    return nullptr;
  }
  heap_lock();
  if (!in_tlsf_pool(ptr)) {
    heap_unlock();
    return std::realloc(ptr, size);
  }
  size_t old_size = tlsf_block_size(ptr);
  void* p = tlsf_realloc(heap, ptr, size);
  if (p != nullptr) tlsf_heap_used = tlsf_heap_used - old_size + tlsf_block_size(p);
  heap_unlock();
  return p;
}

extern "C" size_t port_heap_get_largest_free_size(void) {
  heap_lock();
  if (valid_pool_count == 0) {
    heap_unlock();
    return 0x10000;
  }
  size_t largest = 0;
  for (size_t i = 0; i < BOARD_RAM_REGION_COUNT; ++i) {
    if (pools[i] != nullptr) {
      tlsf_walk_pool(pools[i], largest_free_walker, &largest);
      break;
    }
  }
  size_t fit = tlsf_fit_size(heap, largest);
  heap_unlock();
  return fit;
}

// No roots of the port's own live on the Python heap.
extern "C" void port_gc_collect(void) {}

void tavrin_free_obj(zv_obj_t obj) {
  if (obj == zv_const_none) return;
  void* ptr = obj;
  if (gc_alloc_possible() && gc_ptr_on_heap(ptr)) {
    gc_free(ptr);
  } else {
    port_free(ptr);
  }
}
