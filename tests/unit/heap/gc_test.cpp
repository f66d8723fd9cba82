// The garbage-collected heap: layout, allocation, free, realloc, mark and sweep,
// finalisers, growth into extra areas, exhaustion, and the root scan.
#include <cstring>
#include <vector>

#include "heap_fixture.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/obj.h"
#include "py/runtime_raise.h"
#include "py/state.h"

using namespace heaptest;

namespace {

zv_state_mem_area_t& first() { return ZV_STATE_MEM(area); }
size_t first_blocks() { return first().gc_alloc_table_byte_len * 4; }

[[gnu::noinline]] Handle alloc_root(size_t i, size_t n, unsigned flags = 0) {
  roots[i] = gc_alloc(n, flags);
  return hide(roots[i]);
}
[[gnu::noinline]] Handle alloc_hidden(size_t n, unsigned flags = 0) { return hide(gc_alloc(n, flags)); }
[[gnu::noinline]] void link(Handle parent, size_t word, Handle child) {
  static_cast<void**>(reveal(parent))[word] = reveal(child);
}
[[gnu::noinline]] void link_interior(Handle parent, size_t word, Handle child, size_t offset) {
  static_cast<void**>(reveal(parent))[word] = static_cast<uint8_t*>(reveal(child)) + offset;
}
[[gnu::noinline]] void fill(Handle h, uint8_t v, size_t n) { std::memset(reveal(h), v, n); }
[[gnu::noinline]] bool all_bytes(Handle h, uint8_t v, size_t from, size_t to) {
  auto* p = static_cast<uint8_t*>(reveal(h));
  for (size_t i = from; i < to; ++i) {
    if (p[i] != v) return false;
  }
  return true;
}
bool same(Handle a, Handle b) { return a.enc == b.enc; }

// The first run of r free blocks at or after block `from` in the model, or SIZE_MAX.
size_t first_fit(const std::vector<bool>& used, size_t from, size_t r) {
  for (size_t b = from, run = 0; b < used.size(); ++b) {
    run = used[b] ? 0 : run + 1;
    if (run == r) return b + 1 - r;
  }
  return SIZE_MAX;
}
bool is_null(Handle h) { return reveal(h) == nullptr; }

class Gc : public HeapTest {};

// --- layout ----------------------------------------------------------------------------

TEST(GcLayout, TablesFitInFrontOfAnAlignedPoolAndTheAtbIsAsLongAsFits) {
  alignas(16) static uint8_t buf[70000];
  const size_t sizes[] = {100, 527, 528, 529, 545, 600, 1000, 4096, 8192, 8193, 16384, 40000, 65000};
  for (size_t off : {0u, 4u, 8u, 12u}) {
    for (size_t size : sizes) {
      uint8_t* start = buf + off;
      uint8_t* end = start + size;
      gc_init(start, end);
      const zv_state_mem_area_t& a = first();
      auto aligned_end = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(end) & ~uintptr_t{15});
      size_t L = a.gc_alloc_table_byte_len;
      auto tables = [](size_t l) { return l + 1 + 2 * ((4 * l + 7) / 8); };
      SCOPED_TRACE(::testing::Message() << "off " << off << " size " << size);
      EXPECT_EQ(a.gc_pool_end, aligned_end);
      EXPECT_EQ(a.gc_pool_start, aligned_end - 64 * L);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a.gc_pool_start) % 16, 0u);
      EXPECT_EQ(a.gc_alloc_table_start, start);
      EXPECT_EQ(a.gc_finaliser_table_start, start + L + 1);
      EXPECT_LE(start + tables(L), a.gc_pool_start);
      // As long as the published formula gives, less only where its rounding overflows.
      size_t formula = ((static_cast<size_t>(aligned_end - start) - 1) * 8) / 528;
      EXPECT_LE(L, formula);
      EXPECT_GE(L + 1, formula);
      EXPECT_GT(start + tables(L + 1) + 64 * (L + 1), aligned_end);  // one more does not fit
      EXPECT_EQ(gc_alloc_possible(), L > 0);
      for (const uint8_t* p = start; p < start + tables(L); ++p) ASSERT_EQ(*p, 0);
    }
  }
}

// With an odd table length L and exactly 66 L + 1 bytes, the length formula leaves the
// rounded-up bit tables one byte into the pool: the area must shrink, not abort.
TEST(GcLayout, FormulaRoundingThatWouldOverlapThePoolShrinksTheArea) {
  alignas(16) static uint8_t buf[8192];
  for (size_t L : {1u, 7u, 63u, 101u}) {
    size_t n = 66 * L + 1;
    size_t k = (16 - n % 16) % 16;  // start offset that makes the end 16-aligned
    uint8_t* start = buf + k;
    std::memset(buf, 0xAB, sizeof(buf));
    gc_init(start, start + n);
    const zv_state_mem_area_t& a = first();
    EXPECT_EQ(a.gc_alloc_table_byte_len, L - 1) << L;
    EXPECT_LE(a.gc_collect_table_start + (4 * (L - 1) + 7) / 8, a.gc_pool_start);
    if (L == 1) continue;
    // Fill the whole pool: the tables stay intact.
    ZV_STATE_MEM(gc_auto_collect_enabled) = 0;
    size_t blocks = a.gc_alloc_table_byte_len * 4;
    void* p = gc_alloc(blocks * 16, 0);
    ASSERT_EQ(p, a.gc_pool_start);
    std::memset(p, 0xFF, blocks * 16);
    EXPECT_EQ(gc_nbytes(p), blocks * 16);
    gc_free(p);
    EXPECT_EQ(gc_nbytes(p), 0u);
  }
  std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
}

TEST(GcLayout, ExtraAreaSizeHoldsTheBlocksAtAnyAlignment) {
  alignas(16) static uint8_t buf[40000];
  alignas(16) static uint8_t first_heap[1024];
  for (size_t blocks = 1; blocks <= 600; ++blocks) {
    size_t size = gc_compute_heap_size(blocks);
    for (size_t off : {0u, 4u, 8u, 12u}) {
      gc_init(first_heap, first_heap + sizeof(first_heap));
      gc_add(buf + off, buf + off + size);
      ASSERT_NE(first().next, nullptr);
      ASSERT_GE(first().next->gc_alloc_table_byte_len * 4, blocks) << "blocks " << blocks << " off " << off;
    }
  }
  EXPECT_GE(gc_compute_heap_size(SIZE_MAX / 4), SIZE_MAX / 2);  // no wrap-around
}

// --- allocation and free -----------------------------------------------------------------

TEST_F(Gc, BlockCountsFollowTheRequestSize) {
  HEAP_TEST_STACK();
  EXPECT_EQ(gc_alloc(0, 0), nullptr);
  EXPECT_EQ(m_malloc(0), nullptr);  // no MemoryError for nothing
  const struct {
    size_t request, bytes;
  } cases[] = {{1, 16}, {15, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 48}, {1000, 1008}};
  for (auto c : cases) {
    Handle h = alloc_hidden(c.request);
    EXPECT_EQ(live_bytes(h), c.bytes) << c.request;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(reveal(h)) % 16, 0u);
    gc_free(reveal(h));
    EXPECT_EQ(live_bytes(h), 0u);
  }
  gc_info_t info;
  alloc_root(0, 16);
  alloc_root(1, 17);
  alloc_root(2, 17);
  gc_info(&info);
  EXPECT_EQ(info.num_1block, 1u);
  EXPECT_EQ(info.num_2block, 2u);
  EXPECT_EQ(info.used, 5 * 16u);
  EXPECT_EQ(info.total, first_blocks() * 16);
  EXPECT_EQ(info.free, info.total - info.used);
  EXPECT_EQ(info.max_block, 2u);
}

TEST_F(Gc, ImpossibleSizesFailWithoutWrapping) {
  HEAP_TEST_STACK();
  port_setup(0);
  EXPECT_EQ(gc_alloc(SIZE_MAX, 0), nullptr);
  EXPECT_EQ(gc_alloc(SIZE_MAX - 14, 0), nullptr);
  EXPECT_EQ(m_malloc_maybe(SIZE_MAX), nullptr);
}

TEST_F(Gc, MemoryIsZeroedAndFreedBlocksAreReused) {
  HEAP_TEST_STACK();
  Handle a = alloc_hidden(64);
  fill(a, 0xEE, 64);
  gc_free(reveal(a));
  Handle b = alloc_hidden(64);
  EXPECT_TRUE(same(a, b));  // the search starts where the free left the hint
  EXPECT_TRUE(all_bytes(b, 0, 0, 64));
  gc_free(nullptr);  // ignored
}

// Holes of every size at every position within a table byte and a table word, behind
// packed stretches of the table: each request lands on the first run that fits from
// the search hint on (a model of the table decides where), 1-block ones move the hint
// past themselves, and a request no run can hold gets nothing.
TEST_F(Gc, SearchTakesTheFirstFitBehindPackedTableBytes) {
  HEAP_TEST_STACK();
  gc_deinit();
  port_setup(0);
  init_heap(4096);
  const size_t n = first_blocks();
  ASSERT_LT(n + 64, kRoots);
  std::vector<bool> used(n, true);
  for (size_t i = 0; i < n; ++i) {
    roots[i] = gc_alloc(16, 0);
    ASSERT_NE(roots[i], nullptr);
  }
  EXPECT_EQ(gc_alloc(16, 0), nullptr);
  auto index_of = [&](const void* p) { return size_t(static_cast<const uint8_t*>(p) - first().gc_pool_start) / 16; };
  auto free_block = [&](size_t b) {
    // the whole allocation holding block b
    for (size_t i = 0; i < kRoots; ++i) {
      if (roots[i] && index_of(roots[i]) <= b && b < index_of(roots[i]) + gc_nbytes(roots[i]) / 16) {
        size_t head = index_of(roots[i]), len = gc_nbytes(roots[i]) / 16;
        gc_free(roots[i]);
        roots[i] = nullptr;
        for (size_t k = head; k < head + len; ++k) used[k] = false;
        return;
      }
    }
    FAIL() << "no allocation at block " << b;
  };
  // fixed holes (start, length), then scattered single blocks
  const struct {
    size_t at, len;
  } holes[] = {{5, 1}, {22, 2}, {39, 3}, {52, 4}, {70, 5}, {90, 3}, {93, 4}, {131, 7}, {180, 9}, {n - 13, 13}};
  for (auto h : holes) {
    for (size_t b = h.at; b < h.at + h.len; ++b) free_block(b);
  }
  uint32_t seed = 7;
  for (int k = 0; k < 4; ++k) {
    seed = seed * 1103515245u + 12345u;
    size_t b = (seed >> 8) % n;
    if (used[b]) free_block(b);
  }
  size_t slot = n;
  auto request = [&](size_t r) {
    size_t from = first().gc_last_free_atb_index * 4;
    size_t expect = first_fit(used, from, r);
    void* p = gc_alloc(r * 16, 0);
    if (expect == SIZE_MAX) {
      EXPECT_EQ(p, nullptr) << "request " << r;
      return;
    }
    ASSERT_NE(p, nullptr) << "request " << r;
    EXPECT_EQ(index_of(p), expect) << "request " << r << " from " << from;
    for (size_t b = index_of(p); b < index_of(p) + r; ++b) used[b] = true;
    if (r == 1) {
      EXPECT_EQ(first().gc_last_free_atb_index, (index_of(p) + 1) / 4);
    }
    ASSERT_LT(slot, kRoots);
    roots[slot++] = p;
  };
  for (size_t r : {3, 1, 5, 2, 4, 1, 1, 7, 9, 12, 1, 2, 6, 13, 1, 1, 1, 3, 2, 20, 1, 1, 1, 1}) request(r);
  // Now packed: searches for several blocks step over long full stretches, again and
  // again from the same hint. A free inside such a stretch must be found by the next one.
  for (size_t r : {2, 3, 2}) request(r);
  const size_t reopen[][2] = {{120, 2}, {60, 3}, {200, 2}, {121, 1}, {30, 4}};
  for (auto h : reopen) {
    for (size_t r : {5, 2}) request(r);  // nothing fits: searched over the whole stretch
    for (size_t b = h[0]; b < h[0] + h[1]; ++b) {
      if (used[b]) free_block(b);
    }
    for (size_t r : {h[1] + 1, h[1], size_t(1)}) request(r);
  }
}

// A packed heap behind a one-block hole: every search for two blocks starts at the
// hole and runs over the same full stretch. Blocks freed at its first and last table
// byte, and across two bytes, are found by the next search.
TEST_F(Gc, FreedBlocksInsideAPackedStretchAreFound) {
  HEAP_TEST_STACK();
  gc_deinit();
  port_setup(0);
  init_heap(4096);
  ZV_STATE_MEM(gc_auto_collect_enabled) = 0;
  const size_t n = first_blocks();
  ASSERT_LT(n, kRoots);
  for (size_t i = 0; i < n; ++i) {
    roots[i] = gc_alloc(16, 0);
    ASSERT_EQ(roots[i], first().gc_pool_start + 16 * i);
  }
  gc_free(roots[0]);  // the hole that keeps the search starting at the front
  roots[0] = nullptr;
  EXPECT_EQ(gc_alloc(32, 0), nullptr);
  for (size_t at : {size_t(4), size_t(8), size_t(10), n - 2, size_t(4 * 20 + 3), size_t(5), n - 3, n - 6, n - 8, n - 10, n - 12, n - 14, n - 16, n - 18, n - 20, n - 22}) {
    gc_free(roots[at]);
    gc_free(roots[at + 1]);
    void* p = gc_alloc(32, 0);
    EXPECT_EQ(p, first().gc_pool_start + 16 * at) << at;
    roots[at] = p;
    roots[at + 1] = nullptr;
    // the pair is one allocation now: split it back into two
    ASSERT_EQ(gc_realloc(p, 16, false), p);
    roots[0] = gc_alloc(16, 0);  // the hole first, then the freed half is the first fit
    ASSERT_EQ(roots[0], first().gc_pool_start);
    roots[at + 1] = gc_alloc(16, 0);
    gc_free(roots[0]);
    roots[0] = nullptr;
    ASSERT_EQ(roots[at], first().gc_pool_start + 16 * at);
    ASSERT_EQ(roots[at + 1], first().gc_pool_start + 16 * (at + 1));
    EXPECT_EQ(gc_alloc(32, 0), nullptr) << at;  // packed again, searched over again
  }
}

// Searches for a few blocks skip the front of the heap where no run that long starts.
// Whatever mix of allocations, frees and shrinking reallocs came before, every search
// still returns the first fit a full scan would find.
TEST_F(Gc, MultiBlockSearchesStillTakeTheFirstFitAfterFreesAndShrinks) {
  HEAP_TEST_STACK();
  gc_deinit();
  port_setup(0);
  init_heap(8192);
  ZV_STATE_MEM(gc_auto_collect_enabled) = 0;
  const size_t n = first_blocks();
  ASSERT_LT(n, kRoots);
  auto index_of = [&](const void* p) { return size_t(static_cast<const uint8_t*>(p) - first().gc_pool_start) / 16; };
  std::vector<bool> used(n, false);
  std::vector<size_t> live;  // root slots in use
  size_t next_slot = 0;
  uint32_t seed = 12345;
  auto rnd = [&](uint32_t m) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % m;
  };
  for (int step = 0; step < 20000; ++step) {
    uint32_t what = rnd(10);
    if (what < 6 || live.empty()) {
      size_t r = 1 + rnd(what < 2 ? 10 : 3);
      size_t expect = first_fit(used, first().gc_last_free_atb_index * 4, r);
      void* p = gc_alloc(r * 16, 0);
      if (expect == SIZE_MAX) {
        ASSERT_EQ(p, nullptr) << "step " << step << " request " << r;
        continue;
      }
      ASSERT_NE(p, nullptr) << "step " << step << " request " << r;
      ASSERT_EQ(index_of(p), expect) << "step " << step << " request " << r;
      for (size_t b = expect; b < expect + r; ++b) used[b] = true;
      while (roots[next_slot % kRoots] != nullptr) ++next_slot;
      roots[next_slot % kRoots] = p;
      live.push_back(next_slot % kRoots);
    } else {
      size_t k = rnd(uint32_t(live.size()));
      size_t slot = live[k];
      void* p = roots[slot];
      size_t head = index_of(p), len = gc_nbytes(p) / 16;
      if (what < 8 || len == 1) {
        gc_free(p);
        roots[slot] = nullptr;
        live.erase(live.begin() + long(k));
        for (size_t b = head; b < head + len; ++b) used[b] = false;
      } else {
        size_t keep = 1 + rnd(uint32_t(len - 1));
        ASSERT_EQ(gc_realloc(p, keep * 16, false), p);
        for (size_t b = head + keep; b < head + len; ++b) used[b] = false;
      }
    }
  }
}

TEST_F(Gc, LockedHeapRefusesAllocationAndIgnoresFree) {
  HEAP_TEST_STACK();
  Handle a = alloc_root(0, 32);
  gc_lock();
  EXPECT_TRUE(gc_is_locked());
  EXPECT_EQ(gc_alloc(16, 0), nullptr);
  EXPECT_EQ(gc_realloc(reveal(a), 64, true), nullptr);
  gc_free(reveal(a));
  EXPECT_EQ(live_bytes(a), 32u);
  gc_unlock();
  EXPECT_FALSE(gc_is_locked());
  gc_free(reveal(a));
  EXPECT_EQ(live_bytes(a), 0u);
}

TEST_F(Gc, FreeingSomethingThatIsNotAHeadIsFatal) {
  HEAP_TEST_STACK();
  Handle a = alloc_root(0, 64);
  EXPECT_DEATH(gc_free(static_cast<uint8_t*>(reveal(a)) + 16), "");
  gc_free(reveal(a));
  EXPECT_DEATH(gc_free(reveal(a)), "");  // double free
}

// --- realloc -------------------------------------------------------------------------------

TEST_F(Gc, ReallocInPlaceAndMoving) {
  HEAP_TEST_STACK();
  Handle a = alloc_root(0, 32);
  Handle b = alloc_root(1, 64);
  Handle c = alloc_root(2, 16);
  fill(a, 0x11, 32);

  // Same block count: unchanged.
  roots[0] = gc_realloc(reveal(a), 20, true);
  EXPECT_TRUE(same(hide(roots[0]), a));

  // Grows in place once b is gone; the new bytes are zero.
  gc_free(reveal(b));
  roots[1] = nullptr;
  roots[0] = gc_realloc(reveal(a), 96, false);
  EXPECT_TRUE(same(hide(roots[0]), a));
  EXPECT_EQ(live_bytes(a), 96u);
  EXPECT_TRUE(all_bytes(a, 0x11, 0, 32));
  EXPECT_TRUE(all_bytes(a, 0, 32, 96));

  // Shrinks in place; the freed tail serves the next allocation.
  roots[0] = gc_realloc(reveal(a), 40, false);
  EXPECT_EQ(live_bytes(a), 48u);
  Handle tail = alloc_root(3, 48);
  EXPECT_EQ(tail.enc ^ kHideKey, (a.enc ^ kHideKey) + 48);

  // Blocked by `tail`: without moving it fails and a is intact, with moving it copies.
  fill(a, 0x22, 48);
  EXPECT_EQ(gc_realloc(reveal(a), 200, false), nullptr);
  EXPECT_EQ(live_bytes(a), 48u);
  roots[0] = gc_realloc(reveal(a), 200, true);
  Handle moved = hide(roots[0]);
  EXPECT_FALSE(same(moved, a));
  EXPECT_EQ(live_bytes(a), 0u);
  EXPECT_EQ(live_bytes(moved), 208u);
  EXPECT_TRUE(all_bytes(moved, 0x22, 0, 48));
  EXPECT_TRUE(all_bytes(moved, 0, 48, 208));

  // Null and zero.
  Handle fresh = hide(gc_realloc(nullptr, 16, true));
  EXPECT_EQ(live_bytes(fresh), 16u);
  EXPECT_EQ(gc_realloc(reveal(fresh), 0, true), nullptr);
  EXPECT_EQ(live_bytes(fresh), 0u);
  (void)c;
}

TEST_F(Gc, ReallocKeepsTheFinaliserAndScanFlags) {
  HEAP_TEST_STACK();
  Handle a = alloc_root(0, 16, GC_ALLOC_FLAG_HAS_FINALISER | GC_ALLOC_FLAG_DO_NOT_COLLECT);
  alloc_root(1, 16);  // blocks growth in place
  roots[0] = gc_realloc(reveal(a), 64, true);
  zv_state_mem_area_t* area = gc_get_ptr_area(roots[0]);
  size_t blk = static_cast<size_t>(static_cast<uint8_t*>(roots[0]) - area->gc_pool_start) / 16;
  EXPECT_TRUE((area->gc_finaliser_table_start[blk / 8] >> (blk % 8)) & 1);
  EXPECT_FALSE((area->gc_collect_table_start[blk / 8] >> (blk % 8)) & 1);
  size_t old = static_cast<size_t>(static_cast<uint8_t*>(reveal(a)) - area->gc_pool_start) / 16;
  EXPECT_FALSE((area->gc_finaliser_table_start[old / 8] >> (old % 8)) & 1);  // old one won't run
  roots[0] = nullptr;
}

// Growing in place must stop at the end of the area: past it lie the tables' bytes
// (zero, so they would look like free blocks).
TEST_F(Gc, GrowingInPlaceStopsAtTheEndOfTheArea) {
  HEAP_TEST_STACK();
  init_heap(4096);
  port_setup(0);
  ZV_STATE_MEM(gc_auto_collect_enabled) = 0;
  size_t n = first_blocks();
  ASSERT_LE(n, kRoots);
  for (size_t i = 0; i < n; ++i) ASSERT_NE(alloc_root(i, 16).enc, kHideKey) << i;
  EXPECT_EQ(gc_alloc(16, 0), nullptr);  // full
  Handle last = hide(roots[n - 1]);
  EXPECT_EQ(static_cast<uint8_t*>(reveal(last)) + 16, first().gc_pool_end);
  for (size_t i = 0; i + 1 < n; ++i) {
    gc_free(roots[i]);
    roots[i] = nullptr;
  }
  EXPECT_EQ(gc_realloc(reveal(last), 64, false), nullptr);
  EXPECT_EQ(live_bytes(last), 16u);
  // Moving is fine: there is room at the front.
  roots[n - 1] = gc_realloc(reveal(last), 64, true);
  EXPECT_EQ(gc_nbytes(roots[n - 1]), 64u);
  EXPECT_LT(static_cast<uint8_t*>(roots[n - 1]), first().gc_pool_end);
}

// --- mark and sweep --------------------------------------------------------------------------

TEST_F(Gc, CollectionKeepsWhatRootsReachAndFreesTheRest) {
  HEAP_TEST_STACK();
  Handle kept = alloc_root(0, 32);
  Handle child = alloc_hidden(32);
  Handle grandchild = alloc_hidden(48);
  link(kept, 1, child);
  link(child, 0, grandchild);
  Handle garbage = alloc_hidden(64);
  Handle unscanned = alloc_root(1, 32, GC_ALLOC_FLAG_DO_NOT_COLLECT);
  Handle behind_unscanned = alloc_hidden(16);
  link(unscanned, 0, behind_unscanned);
  Handle whole = alloc_root(2, 64);
  Handle interior_only = alloc_hidden(64);
  link_interior(whole, 0, interior_only, 16);

  collect();
  EXPECT_EQ(live_bytes(kept), 32u);
  EXPECT_EQ(live_bytes(child), 32u);
  EXPECT_EQ(live_bytes(grandchild), 48u);
  EXPECT_EQ(live_bytes(garbage), 0u);
  EXPECT_EQ(live_bytes(unscanned), 32u);
  EXPECT_EQ(live_bytes(behind_unscanned), 0u);  // contents of a no-scan block keep nothing
  EXPECT_EQ(live_bytes(interior_only), 0u);     // an interior pointer keeps nothing

  roots[0] = nullptr;
  collect();
  EXPECT_EQ(live_bytes(kept), 0u);
  EXPECT_EQ(live_bytes(child), 0u);
  EXPECT_EQ(live_bytes(grandchild), 0u);
}

// Allocations of many lengths, starting at every position of a table byte, side by
// side: the sweep frees the dropped ones whole (tails included, whatever the table
// bytes they cover) and keeps every block of the others; frees and reallocs over whole
// table bytes leave the neighbours alone.
TEST_F(Gc, LongAllocationsAcrossTableBytesAreKeptAndFreedWhole) {
  HEAP_TEST_STACK();
  const size_t blocks[] = {1, 9, 4, 3, 17, 5, 8, 2, 12, 1, 6, 13, 7, 4, 33, 1, 10, 16, 3, 11};
  constexpr size_t n = sizeof(blocks) / sizeof(blocks[0]);
  Handle h[n];
  for (size_t i = 0; i < n; ++i) {
    h[i] = alloc_root(i, blocks[i] * 16);
    ASSERT_FALSE(is_null(h[i]));
    fill(h[i], uint8_t(i + 1), blocks[i] * 16);
  }
  for (size_t i = 0; i < n; i += 2) roots[i] = nullptr;  // drop every other one
  collect();
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(live_bytes(h[i]), 0u) << i;
    } else {
      EXPECT_EQ(live_bytes(h[i]), blocks[i] * 16) << i;
      EXPECT_TRUE(all_bytes(h[i], uint8_t(i + 1), 0, blocks[i] * 16)) << i;
      kept += blocks[i];
    }
  }
  gc_info_t info;
  gc_info(&info);
  EXPECT_EQ(info.used, kept * 16);

  // free one in the middle, grow its left neighbour into the room, shrink another
  gc_free(roots[5]);
  roots[5] = nullptr;
  EXPECT_EQ(live_bytes(h[5]), 0u);
  // h[4] and h[6] were dropped: h[3] (3 blocks) can grow over h[4], h[5] and h[6], not into h[7]
  EXPECT_EQ(gc_realloc(reveal(h[3]), (3 + 17 + 5 + 8 + 1) * 16, false), nullptr);
  EXPECT_EQ(gc_realloc(reveal(h[3]), (3 + 17 + 5 + 8) * 16, false), reveal(h[3]));
  EXPECT_EQ(live_bytes(h[3]), 33u * 16);
  EXPECT_TRUE(all_bytes(h[3], 4, 0, 48));
  EXPECT_TRUE(all_bytes(h[3], 0, 48, 33 * 16));
  EXPECT_EQ(gc_realloc(reveal(h[11]), 2 * 16, false), reveal(h[11]));
  EXPECT_EQ(live_bytes(h[11]), 32u);
  for (size_t i : {1u, 7u, 9u, 13u, 15u, 17u, 19u}) {
    EXPECT_EQ(live_bytes(h[i]), blocks[i] * 16) << i;
    EXPECT_TRUE(all_bytes(h[i], uint8_t(i + 1), 0, blocks[i] * 16)) << i;
  }
  collect();
  gc_info(&info);
  EXPECT_EQ(info.used, (kept - blocks[5] + 30 - (blocks[11] - 2)) * 16);
}

alignas(8) uint8_t test_pystack[256];

// Fills a state root and the Python stack below the caller's frame.
[[gnu::noinline]] void fill_state_and_pystack(Handle* via_state, Handle* via_pystack, Handle* above_top) {
  *via_state = hide(gc_alloc(16, 0));
  ZV_STATE_ROOTS(dict_globals) = reveal(*via_state);
  zv_state_ctx.thread.pystack_start = test_pystack;
  zv_state_ctx.thread.pystack_end = test_pystack + sizeof(test_pystack);
  zv_state_ctx.thread.pystack_cur = test_pystack + 8;
  *via_pystack = hide(gc_alloc(16, 0));
  *above_top = hide(gc_alloc(16, 0));
  auto* words = static_cast<void**>(static_cast<void*>(test_pystack));
  words[1] = reveal(*via_pystack);
  words[2] = reveal(*above_top);  // past the top: not in use
}

TEST_F(Gc, StateRootsAndThePythonStackAreRoots) {
  HEAP_TEST_STACK();
  Handle via_state, via_pystack, above_top;
  fill_state_and_pystack(&via_state, &via_pystack, &above_top);
  collect();
  EXPECT_EQ(live_bytes(via_state), 16u);
  EXPECT_EQ(live_bytes(via_pystack), 16u);
  EXPECT_EQ(live_bytes(above_top), 0u);
  ZV_STATE_ROOTS(dict_globals) = nullptr;
  std::memset(test_pystack, 0, sizeof(test_pystack));
  collect();
  EXPECT_EQ(live_bytes(via_state), 0u);
  EXPECT_EQ(live_bytes(via_pystack), 0u);
}

TEST_F(Gc, DeepChainsAndWideNodesSurviveMarkStackOverflow) {
  HEAP_TEST_STACK();
  init_heap(200 * 1024);
  // A list nested 100 deep, like [[[...]]], each level two words.
  Handle head = alloc_root(0, 16);
  Handle prev = head;
  std::vector<Handle> chain;
  for (int i = 0; i < 100; ++i) {
    Handle h = alloc_hidden(16);
    link(prev, 0, h);
    chain.push_back(h);
    prev = h;
  }
  // A node with 200 children, each holding one grandchild: far past the 64 entries.
  Handle wide = alloc_root(1, 200 * sizeof(void*));
  std::vector<Handle> kids, grandkids;
  for (size_t i = 0; i < 200; ++i) {
    Handle k = alloc_hidden(16);
    Handle g = alloc_hidden(16);
    link(k, 1, g);
    link(wide, i, k);
    kids.push_back(k);
    grandkids.push_back(g);
  }
  Handle garbage = alloc_hidden(16);
  collect();
  for (Handle h : chain) ASSERT_EQ(live_bytes(h), 16u);
  for (Handle h : kids) ASSERT_EQ(live_bytes(h), 16u);
  for (Handle h : grandkids) ASSERT_EQ(live_bytes(h), 16u);
  EXPECT_EQ(live_bytes(garbage), 0u);
  roots[0] = roots[1] = nullptr;
  collect();
  for (Handle h : chain) ASSERT_EQ(live_bytes(h), 0u);
  for (Handle h : grandkids) ASSERT_EQ(live_bytes(h), 0u);
}

// --- finalisers ------------------------------------------------------------------------------

struct FinRecord {
  int calls = 0;
  std::vector<uintptr_t> seen;
  size_t store_self_in_root = SIZE_MAX;
  bool try_alloc = false;
  bool alloc_was_null = false;
  bool try_collect = false;
  bool raise = false;
};
FinRecord fin;

void test_finaliser(zv_obj_t self) {
  ++fin.calls;
  fin.seen.push_back(reinterpret_cast<uintptr_t>(self) ^ kHideKey);
  if (fin.store_self_in_root != SIZE_MAX) roots[fin.store_self_in_root] = self;
  if (fin.try_alloc) fin.alloc_was_null = gc_alloc(16, 0) == nullptr;
  if (fin.try_collect) gc_collect();  // a collection inside a collection: nothing happens
  if (fin.raise) zv_raise_ValueError(ZV_ERROR_TEXT("from a finaliser"));
}

ZV_DEFINE_CONST_OBJ_TYPE_NO_SLOTS(test_fin_type, 0, 0);

struct FinObj {
  zv_obj_base_t base;
  void* ref;
  uint32_t payload[2];
};

[[gnu::noinline]] Handle new_fin_obj(size_t root = SIZE_MAX) {
  auto* o = static_cast<FinObj*>(gc_alloc(sizeof(FinObj), GC_ALLOC_FLAG_HAS_FINALISER));
  o->base.type = &test_fin_type;
  o->payload[0] = 0xC0FFEE;
  if (root != SIZE_MAX) roots[root] = o;
  return hide(o);
}
[[gnu::noinline]] bool fin_payload_intact(Handle h) {
  return static_cast<FinObj*>(reveal(h))->payload[0] == 0xC0FFEE &&
         static_cast<FinObj*>(reveal(h))->base.type == &test_fin_type;
}

class GcFinaliser : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    fin = FinRecord{};
    ASSERT_TRUE(zv_obj_register_finaliser(&test_fin_type, test_finaliser));
  }
};

TEST_F(GcFinaliser, DroppedObjectIsFinalisedOnceAtTheNextCollection) {
  HEAP_TEST_STACK();
  Handle alive = new_fin_obj(0);
  Handle dropped = new_fin_obj();
  Handle plain = alloc_hidden(sizeof(FinObj));  // no finaliser bit: never called
  collect();
  ASSERT_EQ(fin.calls, 1);
  EXPECT_EQ(fin.seen[0], dropped.enc);
  EXPECT_EQ(live_bytes(plain), 0u);
  // Kept one cycle after its finaliser (which could have stored it), then freed for good.
  collect();
  EXPECT_EQ(fin.calls, 1);
  EXPECT_EQ(live_bytes(dropped), 0u);
  EXPECT_EQ(live_bytes(alive), 16u);
  // Teardown finalises what is still alive.
  gc_deinit();
  EXPECT_EQ(fin.calls, 2);
  EXPECT_EQ(fin.seen[1], alive.enc);
  init_heap(kHeapBytes);
}

TEST_F(GcFinaliser, FinaliserStoringSelfLeavesNoDanglingReference) {
  HEAP_TEST_STACK();
  Handle o = new_fin_obj();
  Handle referenced = alloc_hidden(48);
  fill(referenced, 0x5C, 48);
  link(o, 1, referenced);  // FinObj::ref
  fin.store_self_in_root = 7;
  collect();
  ASSERT_EQ(fin.calls, 1);
  ASSERT_EQ(hide(roots[7]).enc, o.enc);
  // Still a live object, not a freed block that the next allocation would overwrite.
  EXPECT_EQ(live_bytes(o), 16u);
  EXPECT_EQ(live_bytes(referenced), 48u);
  Handle next = alloc_hidden(16);
  EXPECT_FALSE(same(next, o));
  EXPECT_TRUE(fin_payload_intact(o));
  EXPECT_TRUE(all_bytes(referenced, 0x5C, 0, 48));
  // Further collections keep it while it is reachable and never finalise it again.
  fin.store_self_in_root = SIZE_MAX;
  collect();
  collect();
  EXPECT_EQ(fin.calls, 1);
  EXPECT_TRUE(fin_payload_intact(o));
  roots[7] = nullptr;
  collect();
  EXPECT_EQ(live_bytes(o), 0u);
  EXPECT_EQ(live_bytes(referenced), 0u);
  EXPECT_EQ(fin.calls, 1);
}

TEST_F(GcFinaliser, FinalisersRunWithTheHeapLocked) {
  HEAP_TEST_STACK();
  new_fin_obj();
  fin.try_alloc = true;
  fin.try_collect = true;
  collect();
  EXPECT_EQ(fin.calls, 1);
  EXPECT_TRUE(fin.alloc_was_null);
  EXPECT_FALSE(gc_is_locked());
  EXPECT_NE(gc_alloc(16, 0), nullptr);
}

TEST_F(GcFinaliser, ARaisingFinaliserIsReportedAndTheCollectionCompletes) {
  HEAP_TEST_STACK();
  Handle a = new_fin_obj();
  Handle b = new_fin_obj();
  Handle garbage = alloc_hidden(64);
  fin.raise = true;
  nlr_buf_t nlr = {};  // no stale words in the unused part of the jump buffer
  volatile bool escaped = false;
  if (nlr_push(&nlr) == 0) {
    collect();
    nlr_pop();
  } else {
    escaped = true;
  }
  EXPECT_FALSE(escaped);
  EXPECT_EQ(fin.calls, 2);  // the first raise did not stop the second finaliser
  EXPECT_FALSE(gc_is_locked());
  EXPECT_EQ(live_bytes(garbage), 0u);
  EXPECT_NE(console.find("ValueError"), std::string::npos) << console;
  fin.raise = false;
  collect();
  EXPECT_EQ(live_bytes(a), 0u);
  EXPECT_EQ(live_bytes(b), 0u);
  EXPECT_EQ(fin.calls, 2);
}

TEST_F(GcFinaliser, FreedObjectIsNotFinalised) {
  HEAP_TEST_STACK();
  Handle o = new_fin_obj();
  gc_free(reveal(o));
  collect();
  gc_sweep_all();
  EXPECT_EQ(fin.calls, 0);
}

// --- growth and exhaustion ---------------------------------------------------------------------

TEST_F(Gc, WithCollectionDisabledTheHeapGrowsIntoExtraAreasAndGivesThemBack) {
  HEAP_TEST_STACK();
  init_heap(4096);
  gc_info_t info;
  gc_info(&info);
  size_t initial_total = info.total;
  EXPECT_EQ(info.max_new_split, port_heap_get_largest_free_size());
  ZV_STATE_MEM(gc_auto_collect_enabled) = 0;
  std::vector<Handle> hs;
  for (size_t i = 0; i < 300; ++i) {
    hs.push_back(alloc_root(i, 200));
    ASSERT_EQ(live_bytes(hs.back()), 208u) << i;
  }
  gc_info(&info);
  EXPECT_GE(info.total, 300 * 208u);
  EXPECT_GT(port_mallocs, 1);
  EXPECT_LT(port_mallocs, 10);  // each area at least doubles the heap
  int areas = 0;
  for (zv_state_mem_area_t* a = first().next; a; a = a->next) ++areas;
  EXPECT_EQ(areas, port_mallocs);
  EXPECT_EQ(port_used_blocks(), static_cast<size_t>(port_mallocs));

  // Everything dropped: the extra areas go back to the port, the first stays.
  for (size_t i = 0; i < 300; ++i) roots[i] = nullptr;
  ZV_STATE_MEM(gc_auto_collect_enabled) = 1;
  collect();
  EXPECT_EQ(first().next, nullptr);
  EXPECT_EQ(port_frees, port_mallocs);
  EXPECT_EQ(port_used_blocks(), 0u);
  gc_info(&info);
  EXPECT_EQ(info.total, initial_total);
}

TEST_F(Gc, ACollectionComesBeforeGrowth) {
  HEAP_TEST_STACK();
  init_heap(4096);
  for (int round = 0; round < 50; ++round) alloc_hidden(1000);  // all garbage
  EXPECT_EQ(port_mallocs, 0);
}

TEST_F(Gc, ExhaustionGivesNullOrMemoryError) {
  HEAP_TEST_STACK();
  init_heap(4096);
  port_setup(24 * 1024);
  size_t i = 0;
  while (i < kRoots && !is_null(alloc_root(i, 512))) ++i;
  ASSERT_LT(i, kRoots);
  EXPECT_GT(i, 20u);  // grew into the port's memory first
  EXPECT_EQ(m_malloc_maybe(512), nullptr);
  nlr_buf_t nlr;
  volatile bool raised = false;
  if (nlr_push(&nlr) == 0) {
    m_malloc(512);
    nlr_pop();
  } else {
    raised = true;
    EXPECT_TRUE(zv_obj_exception_match(static_cast<zv_obj_t>(nlr.ret_val), &zv_type_MemoryError));
  }
  EXPECT_TRUE(raised);
  // Freeing makes room again.
  for (size_t j = 0; j < i; ++j) roots[j] = nullptr;
  EXPECT_NE(m_malloc_maybe(512), nullptr);
}

TEST_F(Gc, AllocationBetweenRunsFindsNoMemory) {
  HEAP_TEST_STACK();
  gc_deinit();
  EXPECT_FALSE(gc_alloc_possible());
  EXPECT_EQ(gc_alloc(16, 0), nullptr);
  EXPECT_EQ(port_mallocs, 0);  // and does not grow a heap out of nothing
  init_heap(kHeapBytes);
  EXPECT_TRUE(gc_alloc_possible());
}

TEST(GcNoHeap, AllocationBeforeAnyHeapIsTheOutsideTheVmSafeMode) {
  std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
  EXPECT_DEATH(gc_alloc(16, 0), "reset_into_safe_mode\\(3\\)");
}

// --- the root scan ------------------------------------------------------------------------------

// Decodes the hidden address into esi, the only place it then exists, runs a collection
// with the stack realigned for the call, and hands the register back.
[[gnu::noinline]] uintptr_t collect_with_pointer_in_register(uintptr_t enc, bool decode) {
  uintptr_t out;
  void (*fn)() = &gc_collect;
  uintptr_t key = decode ? kHideKey : 0;
  // Every memory operand is read before esp moves.
  __asm__ volatile(
      "movl %[enc], %%esi\n\t"
      "xorl %[key], %%esi\n\t"
      "movl %[fn], %%eax\n\t"
      "movl %%esp, %%edi\n\t"
      "andl $-16, %%esp\n\t"
      "call *%%eax\n\t"
      "movl %%edi, %%esp\n\t"
      : "=&S"(out)
      : [enc] "m"(enc), [key] "m"(key), [fn] "m"(fn)
      : "eax", "ecx", "edx", "edi", "memory", "cc");
  return out ^ key;  // the encoded form again
}

TEST_F(Gc, RootScanFindsAnObjectHeldOnlyInARegister) {
  HEAP_TEST_STACK();
  Handle h = alloc_hidden(32);
  fill(h, 0x77, 32);
  scrub_stack();
  uintptr_t back = collect_with_pointer_in_register(h.enc, true);
  EXPECT_EQ(back, h.enc);
  EXPECT_EQ(live_bytes(h), 32u);
  EXPECT_TRUE(all_bytes(h, 0x77, 0, 32));
  // Dropped from the register: the next collection frees it. This also shows that
  // nothing else in these frames was holding it.
  scrub_stack();
  collect_with_pointer_in_register(h.enc, false);
  EXPECT_EQ(live_bytes(h), 0u);
}

TEST_F(Gc, RootScanFindsAnObjectOnTheMachineStack) {
  HEAP_TEST_STACK();
  void* volatile on_stack = gc_alloc(16, 0);
  Handle h = hide(on_stack);
  collect();
  EXPECT_EQ(live_bytes(h), 16u);
  on_stack = nullptr;
  scrub_stack();  // dead frames below may still hold a copy of the pointer
  collect();
  EXPECT_EQ(live_bytes(h), 0u);
}

}  // namespace
