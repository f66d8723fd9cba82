// The TLSF allocator against a shadow model of what every live block must hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "tlsf/tlsf.h"

namespace {

// Drives the TLSF allocator through its public calls and judges it from outside. walk() passes
// walker() to tlsf_walk_pool, which tallies the pool's blocks into a WalkStats for the tests to
// compare. The Tlsf fixture builds a new allocator over one fixed-size buffer for each test, while
// the later suites build their own to control the pool's size. Where a test has returned all its
// memory, a count of one block shows that the freed neighbours merged.
struct WalkStats {
  size_t blocks = 0, free_blocks = 0, used_blocks = 0, free_bytes = 0, largest_free = 0;
};

void walker(void*, size_t size, int used, void* user) {
  auto* s = static_cast<WalkStats*>(user);
  ++s->blocks;
  if (used) {
    ++s->used_blocks;
  } else {
    ++s->free_blocks;
    s->free_bytes += size;
    s->largest_free = std::max(s->largest_free, size);
  }
}

WalkStats walk(pool_t pool) {
  WalkStats s;
  tlsf_walk_pool(pool, walker, &s);
  return s;
}

class Tlsf : public ::testing::Test {
 protected:
  static constexpr size_t kBytes = 256 * 1024;
  void SetUp() override {
    // The pool lives inside this vector, so it must not be resized once the allocator exists. The
    // allocator is told of kBytes only.
    mem_.assign(kBytes + 8, 0);
    t_ = tlsf_create_with_pool(mem_.data(), kBytes, 0);
    ASSERT_NE(t_, nullptr);
    pool_ = tlsf_get_pool(t_);
  }
  std::vector<uint8_t> mem_;
  tlsf_t t_ = nullptr;
  pool_t pool_ = nullptr;
};

TEST_F(Tlsf, FreshPoolIsOneFreeBlock) {
  WalkStats s = walk(pool_);
  EXPECT_EQ(s.blocks, 1u);
  EXPECT_EQ(s.free_blocks, 1u);
  // The control structure and the pool's own overhead come out of the same buffer; the rest must
  // be one free block.
  EXPECT_EQ(s.free_bytes, kBytes - tlsf_size() - tlsf_pool_overhead());
  EXPECT_EQ(tlsf_check(t_), 0);
}

TEST_F(Tlsf, ZeroAndHugeRequestsFail) {
  EXPECT_EQ(tlsf_malloc(t_, 0), nullptr);
  // Rounded up to a multiple of 8, SIZE_MAX would wrap to 0, whereas SIZE_MAX - 7 already is such
  // a multiple, so the two reach the size check differently.
  EXPECT_EQ(tlsf_malloc(t_, SIZE_MAX), nullptr);
  EXPECT_EQ(tlsf_malloc(t_, SIZE_MAX - 7), nullptr);
  // The whole buffer can never be served, because the control structure occupies part of it.
  EXPECT_EQ(tlsf_malloc(t_, kBytes), nullptr);
  EXPECT_EQ(tlsf_check(t_), 0);
}

TEST_F(Tlsf, BlocksAreAlignedAndAtLeastTheRequest) {
  for (size_t n : {1u, 7u, 8u, 9u, 255u, 256u, 257u, 1000u, 4096u, 65537u}) {
    void* p = tlsf_malloc(t_, n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << n;
    EXPECT_GE(tlsf_block_size(p), n);
    tlsf_free(t_, p);
  }
  EXPECT_EQ(walk(pool_).blocks, 1u);
}

TEST_F(Tlsf, FreedNeighboursCoalesceInAnyOrder) {
  // Free orders: forwards, backwards, middle first; the pool must end up whole each time.
  const std::vector<std::vector<int>> orders = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}, {1, 3, 0, 2, 4}};
  size_t whole = walk(pool_).free_bytes;
  for (const auto& order : orders) {
    void* p[5];
    for (auto& q : p) q = tlsf_malloc(t_, 1000);
    for (size_t i = 0; i < order.size(); ++i) {
      // In the order 1, 3, 0, 2, 4 the first two frees leave isolated holes, 0 merges with the
      // hole after it, 2 joins the holes on both sides, and 4 joins everything to the tail.
      // Checking after each free pins a bad merge to its step.
      tlsf_free(t_, p[order[i]]);
      ASSERT_EQ(tlsf_check(t_), 0);
      ASSERT_EQ(tlsf_check_pool(pool_), 0);
    }
    WalkStats s = walk(pool_);
    EXPECT_EQ(s.blocks, 1u);
    EXPECT_EQ(s.free_bytes, whole);
  }
}

TEST_F(Tlsf, FreeingAHoleLeavesASingleFreeBlockBetweenUsedOnes) {
  void* a = tlsf_malloc(t_, 64);
  void* b = tlsf_malloc(t_, 64);
  void* c = tlsf_malloc(t_, 64);
  tlsf_free(t_, b);
  WalkStats s = walk(pool_);
  EXPECT_EQ(s.used_blocks, 2u);
  EXPECT_EQ(s.free_blocks, 2u);  // the hole and the rest of the pool
  // The hole is reused for a request that fits it.
  EXPECT_EQ(tlsf_malloc(t_, 64), b);
  tlsf_free(t_, a);
  tlsf_free(t_, c);
}

TEST_F(Tlsf, ReallocGrowsInPlaceIntoAFreeNeighbourAndShrinksInPlace) {
  void* a = tlsf_malloc(t_, 100);
  void* b = tlsf_malloc(t_, 400);
  // c keeps b's space from merging with the rest of the pool once b is freed, so a can grow only
  // into what b held.
  void* c = tlsf_malloc(t_, 100);
  std::memset(a, 0xA5, 100);
  tlsf_free(t_, b);
  // The blocks of 100 and 400 bytes together cover 480, so no move is needed.
  void* a2 = tlsf_realloc(t_, a, 480);
  EXPECT_EQ(a2, a);
  EXPECT_GE(tlsf_block_size(a2), 480u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<uint8_t*>(a2)[i], 0xA5);
  void* a3 = tlsf_realloc(t_, a2, 50);
  EXPECT_EQ(a3, a);
  // A smaller block size shows that the tail was given back, not just that the pointer stayed.
  EXPECT_LT(tlsf_block_size(a3), 480u);
  EXPECT_EQ(tlsf_check(t_), 0);
  // No room after it now (c follows): growing moves and keeps the contents.
  void* a4 = tlsf_realloc(t_, a3, 4000);
  ASSERT_NE(a4, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(static_cast<uint8_t*>(a4)[i], 0xA5);
  tlsf_free(t_, a4);
  tlsf_free(t_, c);
  // One block here also proves that the moving realloc released the old block, since only a4 and c
  // were freed by hand.
  EXPECT_EQ(walk(pool_).blocks, 1u);
}

TEST_F(Tlsf, ReallocEdgeCases) {
  void* p = tlsf_realloc(t_, nullptr, 32);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, 32);
  EXPECT_EQ(tlsf_realloc(t_, p, SIZE_MAX), nullptr);  // fails, p untouched
  EXPECT_EQ(static_cast<uint8_t*>(p)[31], 1);
  EXPECT_EQ(tlsf_realloc(t_, p, kBytes * 2), nullptr);
  // Null is also what a failed realloc returns, so the block count below is what tells a free from
  // a failure.
  EXPECT_EQ(tlsf_realloc(t_, p, 0), nullptr);  // frees
  EXPECT_EQ(walk(pool_).blocks, 1u);
}

TEST_F(Tlsf, RandomOperationsAgainstAShadowModel) {
  // The fixed seed makes a failing step repeat exactly.
  std::mt19937 rng(12345);
  struct Live {
    size_t size;
    uint8_t fill;
  };
  // Keyed by address, so the blocks on either side of a new one are its neighbours in the map.
  std::map<uint8_t*, Live> live;
  auto check_contents = [&](uint8_t* p, const Live& l) {
    for (size_t i = 0; i < l.size; ++i) {
      if (p[i] != l.fill) return false;
    }
    return true;
  };
  for (int step = 0; step < 20000; ++step) {
    unsigned op = rng() % 10;
    size_t n = (rng() % 4 == 0) ? 1 + rng() % 20000 : 1 + rng() % 300;
    // Of ten draws, 0 to 4 allocate, 5 to 7 free, and 8 and 9 reallocate. With nothing live it
    // must allocate, as the other branch takes a remainder by live.size().
    if (op < 5 || live.empty()) {
      auto* p = static_cast<uint8_t*>(tlsf_malloc(t_, n));
      // A full pool is a legitimate outcome and leaves the model unchanged.
      if (!p) continue;
      uint8_t fill = static_cast<uint8_t>(rng());
      std::memset(p, fill, n);
      // No overlap with any live block.
      auto it = live.lower_bound(p);
      // lower_bound finds the first live block at or above p. Since n is at least 1, an address
      // handed out twice fails here too.
      if (it != live.end()) {
        ASSERT_GE(it->first, p + n);
      }
      if (it != live.begin()) {
        --it;
        ASSERT_LE(it->first + it->second.size, p);
      }
      live[p] = {n, fill};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      uint8_t* p = it->first;
      // Copied because erase invalidates the iterator, and a failed realloc needs the record
      // again.
      Live l = it->second;
      ASSERT_TRUE(check_contents(p, l));
      live.erase(it);
      if (op < 8) {
        tlsf_free(t_, p);
      } else {
        auto* q = static_cast<uint8_t*>(tlsf_realloc(t_, p, n));
        if (!q) {
          live[p] = l;  // failed: the old block stays as it was
          ASSERT_TRUE(check_contents(p, l));
          continue;
        }
        Live nl{n, l.fill};
        // Only the shorter of the two lengths survives: going from 50 to 300 bytes or from 300 to
        // 50, 50 bytes are compared.
        ASSERT_TRUE(check_contents(q, {std::min(n, l.size), l.fill}));
        // Fills any grown tail, so that the entire block matches its new record at the next check.
        std::memset(q, l.fill, n);
        live[q] = nl;
      }
    }
    if (step % 500 == 0) {
      ASSERT_EQ(tlsf_check(t_), 0) << step;
      ASSERT_EQ(tlsf_check_pool(pool_), 0) << step;
      WalkStats s = walk(pool_);
      // A block the allocator lost or leaked would make these counts differ.
      ASSERT_EQ(s.used_blocks, live.size());
    }
  }
  for (auto& [p, l] : live) {
    ASSERT_TRUE(check_contents(p, l));
    tlsf_free(t_, p);
  }
  EXPECT_EQ(walk(pool_).blocks, 1u);
  EXPECT_EQ(tlsf_check(t_), 0);
}

// tlsf_fit_size(S): a request of that size is served from a lone free block of S bytes,
// and nothing larger (in 8-byte steps) is.
TEST(TlsfFit, FitSizeIsTheLargestServableRequest) {
  // Walker sizes are multiples of 8.
  const size_t sizes[] = {8,    16,   248,   256,   264,   304,   504,    512,    520,    1000,
                          4088, 4096, 4104,  10000, 65528, 65536, 100000, 131072, 200000, 351000};
  for (size_t s : sizes) {
    // Sized so that exactly s bytes remain as the lone free block; the assertion on largest_free
    // confirms it.
    size_t bytes = tlsf_size() + tlsf_pool_overhead() + s;
    std::vector<uint64_t> mem(bytes / 8 + 1);
    tlsf_t t = tlsf_create_with_pool(mem.data(), bytes, 0);
    ASSERT_NE(t, nullptr);
    WalkStats st = walk(tlsf_get_pool(t));
    ASSERT_EQ(st.largest_free, s);
    size_t fit = tlsf_fit_size(t, s);
    EXPECT_LE(fit, s);
    // Close to the block: within one second-level step (1/32) of it.
    EXPECT_GE(fit + s / 32 + 8, s) << s;
    void* p = tlsf_malloc(t, fit);
    EXPECT_NE(p, nullptr) << "fit " << fit << " of block " << s;
    // Freed first, so that the larger requests fail for their size and not because the block is
    // taken.
    tlsf_free(t, p);
    EXPECT_EQ(tlsf_malloc(t, fit + 1), nullptr) << s;
    EXPECT_EQ(tlsf_malloc(t, fit + 8), nullptr) << s;
  }
  EXPECT_EQ(tlsf_fit_size(nullptr, 0), 0u);
  EXPECT_EQ(tlsf_fit_size(nullptr, 7), 0u);
}

TEST(TlsfPools, SecondPoolServesWhenTheFirstIsFullAndCanBeRemoved) {
  // The first region is 4096 bytes and the second 16384, so only the second can hold 10000.
  std::vector<uint64_t> a(512), b(2048);
  tlsf_t t = tlsf_create_with_pool(a.data(), a.size() * 8, 0);
  ASSERT_NE(t, nullptr);
  void* big = tlsf_malloc(t, 10000);
  EXPECT_EQ(big, nullptr);  // first pool too small after the control structure
  pool_t second = tlsf_add_pool(t, b.data(), b.size() * 8);
  ASSERT_NE(second, nullptr);
  big = tlsf_malloc(t, 10000);
  ASSERT_NE(big, nullptr);
  auto* bp = static_cast<uint8_t*>(big);
  EXPECT_TRUE(bp >= reinterpret_cast<uint8_t*>(b.data()) && bp < reinterpret_cast<uint8_t*>(b.data() + b.size()));
  // A pool may be removed only when nothing in it is allocated, so this must come before
  // tlsf_remove_pool.
  tlsf_free(t, big);
  EXPECT_EQ(tlsf_check(t), 0);
  tlsf_remove_pool(t, second);
  EXPECT_EQ(tlsf_malloc(t, 10000), nullptr);
  EXPECT_EQ(tlsf_check(t), 0);
}

TEST(TlsfPools, MaximumSizeAndTinyRegionsAreRefused) {
  std::vector<uint64_t> a(4096);
  EXPECT_EQ(tlsf_create_with_pool(a.data(), 16, 0), nullptr);
  // Room for the control structure, but the eight bytes left are too few for a pool.
  EXPECT_EQ(tlsf_create_with_pool(a.data(), tlsf_size() + 8, 0), nullptr);
  // The third argument caps the pool size at 0x70000 bytes. The same 0x80000-byte buffer is
  // refused whole below and accepted when declared at the cap.
  tlsf_t t = tlsf_create_with_pool(a.data(), a.size() * 8, 0x70000);
  ASSERT_NE(t, nullptr);
  std::vector<uint64_t> big(0x80000 / 8);
  EXPECT_EQ(tlsf_add_pool(t, big.data(), big.size() * 8), nullptr);
  EXPECT_NE(tlsf_add_pool(t, big.data(), 0x70000), nullptr);
  // Unaligned pool memory is aligned, not rejected.
  std::vector<uint64_t> c(512);
  // Offset 3 plus 4000 bytes stays inside the 4096-byte vector.
  pool_t p = tlsf_add_pool(t, reinterpret_cast<uint8_t*>(c.data()) + 3, 4000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  EXPECT_EQ(tlsf_check(t), 0);
}

}  // namespace
