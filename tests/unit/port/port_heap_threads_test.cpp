// The port allocator shared by the main thread and the USB drive's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "sim/faults.h"
#include "supervisor/port.h"

namespace {

class PortHeapThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    port_heap_reset_for_tests();
    sim::malloc_fail(0);
    port_heap_init();
  }
  void TearDown() override { port_heap_reset_for_tests(); }
};

// Each thread keeps a few blocks alive, fills them with its own pattern and checks it
// before freeing: a block handed out twice or a corrupted free list shows up as a
// foreign pattern, a failed consistency check or a lost byte of free space.
void churn(uint8_t tag, int rounds, std::atomic<int>* bad) {
  constexpr int kLive = 8;
  void* live[kLive] = {};
  size_t sizes[kLive] = {};
  uint32_t rng = 0x9e3779b9u * (tag + 1);
  for (int i = 0; i < rounds; ++i) {
    rng = rng * 1664525u + 1013904223u;
    int slot = int((rng >> 8) % kLive);
    if (live[slot] != nullptr) {
      auto* b = static_cast<uint8_t*>(live[slot]);
      for (size_t k = 0; k < sizes[slot]; ++k) {
        if (b[k] != tag) {
          bad->fetch_add(1);
          break;
        }
      }
      port_free(live[slot]);
      live[slot] = nullptr;
    } else {
      sizes[slot] = 16 + (rng >> 16) % 2048;
      live[slot] = port_malloc(sizes[slot], false);
      if (live[slot] == nullptr) {
        bad->fetch_add(1);
        continue;
      }
      std::memset(live[slot], tag, sizes[slot]);
    }
  }
  for (int s = 0; s < kLive; ++s) port_free(live[s]);
}

TEST_F(PortHeapThreads, TwoThreadsAllocatingAtOnceKeepTheAllocatorSound) {
  const size_t initial = port_heap_get_largest_free_size();
  std::atomic<int> bad{0};
  std::thread usb([&] { churn(0xA5, 30000, &bad); });
  churn(0x5A, 30000, &bad);
  usb.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(port_heap_check_for_tests());
  // Everything went back: the pool coalesced into its first shape.
  EXPECT_EQ(port_heap_get_largest_free_size(), initial);
}

}  // namespace
