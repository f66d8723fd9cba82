// A heap over a static buffer, a port allocator (TLSF over a second buffer) for growth,
// and root slots the port hook hands to the collector.
//
// The collector is conservative: any stale copy of a pointer in a scanned stack frame
// keeps a block alive. Tests therefore keep heap addresses out of their own frames
// (Handle hides them) and collect through collect(), which scrubs the dead stack below
// the caller first.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "py/gc.h"
#include "py/stackctrl.h"
#include "tlsf/tlsf.h"

namespace heaptest {

constexpr size_t kRoots = 512;
extern void* roots[kRoots];

// What the firmware printed on the console.
extern std::string console;

// The port allocator seen by the heap.
extern tlsf_t port_tlsf;
extern int port_mallocs;
extern int port_frees;
void port_setup(size_t bytes);  // 0: no port allocator
size_t port_used_blocks();

// An address the root scan cannot see.
struct Handle {
  uintptr_t enc = 0;
};
constexpr uintptr_t kHideKey = 0x5a5a5a5a;
[[gnu::noinline]] Handle hide(const void* p);
[[gnu::noinline]] void* reveal(Handle h);
// Bytes of the live allocation h heads, 0 once freed.
[[gnu::noinline]] size_t live_bytes(Handle h);

// Zeroes the stack below the caller, then runs a full collection.
[[gnu::noinline]] void collect();
[[gnu::noinline]] void scrub_stack();

class HeapTest : public ::testing::Test {
 protected:
  static constexpr size_t kHeapBytes = 16 * 1024;
  void SetUp() override;
  void TearDown() override;
  void init_heap(size_t bytes);
};

// Every test body that collects starts with this: the stack top is the body's frame
// (the main thread's stack is far larger than the limit given here).
#define HEAP_TEST_STACK()          \
  do {                             \
    zv_stack_ctrl_init();          \
    zv_stack_set_limit(256 * 1024); \
  } while (0)

}  // namespace heaptest
