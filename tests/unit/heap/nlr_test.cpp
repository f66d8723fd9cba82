// Non-local return, jump callbacks, the Python stack and the machine-stack check.
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "heap_fixture.h"
#include "py/nlr.h"
#include "py/obj.h"
#include "py/pystack.h"
#include "py/runtime_raise.h"
#include "py/state.h"

using namespace heaptest;

namespace {

// Objects to throw: any word will do for the jump itself.
void* token(int i) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + 16 * i)); }

[[gnu::noinline]] void recurse_then_jump(int depth, int jump_at, std::vector<int>* trail) {
  trail->push_back(depth);
  if (depth == jump_at) nlr_jump(token(depth));
  if (depth > 1000) return;  // unreachable with a sane jump_at
  recurse_then_jump(depth + 1, jump_at, trail);
}

// Handlers at every even depth of a recursion; a jump raised at `jump_at` is caught by
// the innermost handler above it and re-raised outward as far as `rethrow_levels` says.
struct Nest {
  std::vector<int> caught_at;
  std::vector<void*> values;
};

[[gnu::noinline]] void nest(int depth, int jump_at, int rethrow_levels, Nest* out) {
  if (depth == jump_at) nlr_jump(token(depth));
  if (depth % 2 == 0) {
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
      nest(depth + 1, jump_at, rethrow_levels, out);
      nlr_pop();
    } else {
      out->caught_at.push_back(depth);
      out->values.push_back(nlr.ret_val);
      if (static_cast<int>(out->caught_at.size()) <= rethrow_levels) nlr_jump(nlr.ret_val);
    }
  } else {
    nest(depth + 1, jump_at, rethrow_levels, out);
  }
}

class Nlr : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx)); }
  void TearDown() override { EXPECT_EQ(ZV_STATE_THREAD(nlr_top), nullptr); }
};

TEST_F(Nlr, PushReturnsZeroThenOneWithTheValue) {
  nlr_buf_t nlr;
  volatile int passes = 0;  // read after the jump
  if (nlr_push(&nlr) == 0) {
    passes = passes + 1;
    EXPECT_EQ(ZV_STATE_THREAD(nlr_top), &nlr);
    nlr_jump(token(1));
  } else {
    passes = passes + 1;
    EXPECT_EQ(nlr.ret_val, token(1));
    EXPECT_EQ(ZV_STATE_THREAD(nlr_top), nullptr);  // the receiving handler is popped
  }
  EXPECT_EQ(passes, 2);
}

TEST_F(Nlr, NormalExitPopsExactlyOnce) {
  nlr_buf_t outer, inner;
  if (nlr_push(&outer) == 0) {
    if (nlr_push(&inner) == 0) {
      EXPECT_EQ(inner.prev, &outer);
      nlr_pop();
    }
    EXPECT_EQ(ZV_STATE_THREAD(nlr_top), &outer);
    nlr_pop();
  }
}

TEST_F(Nlr, JumpsFromSeveralDepthsReachTheRightHandler) {
  const struct {
    int jump_at, rethrow;
    std::vector<int> caught;
  } cases[] = {
      {1, 0, {0}},           // below the outermost handler only
      {3, 0, {2}},           // innermost handler above depth 3
      {5, 0, {4}},
      {9, 0, {8}},
      {5, 1, {4, 2}},        // re-raised once
      {5, 2, {4, 2, 0}},     // all the way out
      {2, 0, {0}},           // raised in a handler's own frame, before its push
      {3, 2, {2, 0, -1}},    // re-raised past every handler of the recursion
  };
  for (const auto& c : cases) {
    Nest out;
    nlr_buf_t top;
    if (nlr_push(&top) == 0) {
      nest(0, c.jump_at, c.rethrow, &out);
      nlr_pop();
    } else {
      out.caught_at.push_back(-1);
    }
    EXPECT_EQ(out.caught_at, c.caught) << "jump at " << c.jump_at;
    for (void* v : out.values) EXPECT_EQ(v, token(c.jump_at));
    EXPECT_EQ(ZV_STATE_THREAD(nlr_top), nullptr);
  }
}

TEST_F(Nlr, JumpUnwindsThroughPlainFrames) {
  std::vector<int> trail;
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    recurse_then_jump(0, 50, &trail);
    nlr_pop();
    FAIL() << "no jump";
  } else {
    EXPECT_EQ(nlr.ret_val, token(50));
  }
  EXPECT_EQ(trail.size(), 51u);
}

// --- jump callbacks ---------------------------------------------------------------------------

struct CallbackNode {
  nlr_jump_callback_node_t node;  // first, so the callback can find the record
  int id;
  std::vector<int>* ran;
};
void record_callback(void* n) {
  auto* c = static_cast<CallbackNode*>(n);
  c->ran->push_back(c->id);
}

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wc++2b-extensions"  // the lambda's noinline below
#endif
[[gnu::noinline]] void with_callbacks(std::vector<int>* ran, bool raise) {
  CallbackNode a{{}, 1, ran};
  nlr_push_jump_callback(&a.node, record_callback);
  [&] [[gnu::noinline]] () {
    CallbackNode b{{}, 2, ran};
    nlr_push_jump_callback(&b.node, record_callback);
    if (raise) nlr_jump(token(7));
    nlr_pop_jump_callback(false);
  }();
  nlr_pop_jump_callback(false);
}

// The protected regions live one frame below the test body, so a callback registered in
// the body is outside them by address.
[[gnu::noinline]] void two_regions(std::vector<int>* ran) {
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    with_callbacks(ran, false);
    nlr_pop();
  }
  EXPECT_TRUE(ran->empty());
  if (nlr_push(&nlr) == 0) {
    with_callbacks(ran, true);
    nlr_pop();
  }
}

TEST_F(Nlr, CallbacksRunOnAJumpNewestFirstAndNotOnANormalPop) {
  std::vector<int> ran;
  CallbackNode outside{{}, 0, &ran};
  nlr_push_jump_callback(&outside.node, record_callback);  // registered before the handler
  two_regions(&ran);
  EXPECT_EQ(ran, (std::vector<int>{2, 1}));
  // The one outside the protected region is still registered and untouched.
  EXPECT_EQ(ZV_STATE_THREAD(nlr_jump_callback_top), &outside.node);
  nlr_pop_jump_callback(true);
  EXPECT_EQ(ran, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(ZV_STATE_THREAD(nlr_jump_callback_top), nullptr);
}

TEST_F(Nlr, JumpWithoutAHandlerIsTheNlrSafeMode) {
  EXPECT_DEATH(nlr_jump(token(1)), "reset_into_safe_mode\\(7\\)");
}

// --- the Python stack --------------------------------------------------------------------------

class Pystack : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    zv_pystack_init(mem_, mem_ + sizeof(mem_));
  }
  alignas(8) uint8_t mem_[512];
};

// The message of a caught exception, for checking what was raised.
std::string message_of(void* exc) {
  zv_obj_exception_t* e = zv_obj_exception_get_native(static_cast<zv_obj_t>(exc));
  if (!e || !e->args || e->args->len == 0) return "";
  return zv_obj_str_get_str(e->args->items[0]);
}

TEST_F(Pystack, AllocationsAreRoundedToEightBytes) {
  const struct {
    size_t n, advance;
  } cases[] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {100, 104}};
  for (auto c : cases) {
    size_t before = zv_pystack_usage();
    auto* p = static_cast<uint8_t*>(zv_pystack_alloc(c.n));
    EXPECT_EQ(p, mem_ + before);
    EXPECT_EQ(zv_pystack_usage() - before, c.advance) << c.n;
  }
  zv_pystack_free(mem_);
  EXPECT_EQ(zv_pystack_usage(), 0u);
  EXPECT_EQ(zv_pystack_limit(), sizeof(mem_));
}

TEST_F(Pystack, ExhaustionRaisesAndAllocatesNothing) {
  HEAP_TEST_STACK();
  zv_pystack_alloc(500);
  // 504 used, 8 left: these must all fail without moving the top, including sizes whose
  // rounding would wrap around on 32 bits.
  const size_t too_big[] = {9, 16, 1000, SIZE_MAX, SIZE_MAX - 3, SIZE_MAX - 7, SIZE_MAX / 2 + 1};
  for (size_t n : too_big) {
    nlr_buf_t nlr;
    volatile bool raised = false;
    if (nlr_push(&nlr) == 0) {
      zv_pystack_alloc(n);
      nlr_pop();
    } else {
      raised = true;
      EXPECT_TRUE(zv_obj_exception_match(static_cast<zv_obj_t>(nlr.ret_val), &zv_type_RuntimeError));
      EXPECT_EQ(message_of(nlr.ret_val), "pystack exhausted");
    }
    EXPECT_TRUE(raised) << n;
    EXPECT_EQ(zv_pystack_usage(), 504u) << n;
  }
  EXPECT_EQ(zv_pystack_alloc(8), mem_ + 504);  // exactly the rest still fits
  EXPECT_EQ(zv_pystack_usage(), sizeof(mem_));
}

TEST_F(Pystack, AJumpRestoresTheTopOfTheCatchingHandler) {
  zv_pystack_alloc(24);
  nlr_buf_t outer;
  if (nlr_push(&outer) == 0) {
    zv_pystack_alloc(40);
    nlr_buf_t inner;
    if (nlr_push(&inner) == 0) {
      zv_pystack_alloc(16);
      nlr_jump(token(1));
    } else {
      EXPECT_EQ(zv_pystack_usage(), 64u);  // inner's level
    }
    zv_pystack_alloc(100);
    nlr_jump(token(2));
  } else {
    EXPECT_EQ(outer.ret_val, token(2));
    EXPECT_EQ(zv_pystack_usage(), 24u);  // outer's level
  }
}

TEST_F(Pystack, FreeingOutsideTheUsedPartIsFatal) {
  zv_pystack_alloc(16);
  EXPECT_DEATH(zv_pystack_free(mem_ + 24), "");
  EXPECT_DEATH(zv_pystack_free(mem_ - 8), "");
  zv_pystack_free(mem_ + 8);
  EXPECT_EQ(zv_pystack_usage(), 8u);
}

// --- the machine-stack check -----------------------------------------------------------------

#ifdef EMBERLYN_SANITIZE
constexpr size_t kThreadStack = 1024 * 1024;
#else
constexpr size_t kThreadStack = 128 * 1024;
#endif
constexpr size_t kCanary = 128;  // the last bytes above the guard page
constexpr uint8_t kCanaryByte = 0xCD;

struct Recursion {
  uint8_t* stack = nullptr;
  size_t depth = 0;
  uintptr_t lowest_sp = UINTPTR_MAX;
  bool raised_runtime_error = false;
  size_t usage_at_raise = 0;
  bool recovered = false;
  size_t limit = 0;
};

[[gnu::noinline]] void deep(Recursion* r, size_t depth) {
  volatile uint8_t frame[256];  // a realistically sized frame
  frame[0] = static_cast<uint8_t>(depth);
  uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (sp < r->lowest_sp) r->lowest_sp = sp;
  r->depth = depth;
  r->usage_at_raise = zv_stack_usage();
  zv_cstack_check();
  if (depth > 1000000) return;  // the check must have raised long before
  deep(r, depth + 1);
  (void)frame[0];
}

void* python_thread(void* arg) {
  auto* r = static_cast<Recursion*>(arg);
  // As start-up does for the Python thread: its top below what the host keeps at the
  // top of the stack (thread descriptor, static TLS, which grow with what is linked in),
  // its size less the margin.
  auto* top = static_cast<uint8_t*>(__builtin_frame_address(0));
  r->limit = static_cast<size_t>(top - r->stack) - ZV_STACK_MARGIN;
  zv_stack_set_top(top);
  zv_stack_set_limit(r->limit);
  alignas(16) static uint8_t heap[16 * 1024];
  gc_init(heap, heap + sizeof(heap));
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    deep(r, 0);
    nlr_pop();
  } else {
    r->raised_runtime_error = zv_obj_exception_match(static_cast<zv_obj_t>(nlr.ret_val), &zv_type_RuntimeError);
  }
  // Usable afterwards: the same check passes at a shallow depth.
  zv_cstack_check();
  r->recovered = true;
  gc_deinit();
  return nullptr;
}

TEST(StackCheck, DeepRecursionRaisesBeforeTheStackOverflows) {
  std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
  // A guard page below the stack turns an overrun into a crash, not silent corruption.
  constexpr size_t kPage = 4096;
  void* map = mmap(nullptr, kThreadStack + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map, kPage, PROT_NONE), 0);
  auto* base = static_cast<uint8_t*>(map) + kPage;
  std::memset(base, kCanaryByte, kCanary);
  Recursion r;
  r.stack = base;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstack(&attr, base, kThreadStack), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, python_thread, &r), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);

  EXPECT_TRUE(r.raised_runtime_error);
  EXPECT_TRUE(r.recovered);
  EXPECT_GT(r.depth, 50u);
  // It went as deep as the limit allows, and no deeper.
  // usage_at_raise is measured one call above the check's own measurement.
  EXPECT_GT(r.limit, kThreadStack - ZV_STACK_MARGIN - 8192);  // nearly all of the stack
  EXPECT_GE(r.usage_at_raise + 256, r.limit);
  EXPECT_LT(r.usage_at_raise, r.limit + 1024);
  EXPECT_GT(r.lowest_sp, reinterpret_cast<uintptr_t>(base) + ZV_STACK_MARGIN / 2);  // never near the end
  for (size_t i = 0; i < kCanary; ++i) ASSERT_EQ(base[i], kCanaryByte) << "stack overran at " << i;
  munmap(map, kThreadStack + kPage);
  std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
}

}  // namespace
