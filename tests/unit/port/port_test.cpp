// Port services: wake-ups on the virtual clock, raw ticks, stack bounds, the allocator
// and kernel errors.
#include <gtest/gtest.h>

#include <zephyr/kernel.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "../sim_kernel/fixture.h"
#include "ports/zephyr/boards/nrf5340dk/board_memory.h"
#include "py/gc.h"
#include "py/nlr.h"
#include "py/qstr.h"
#include "py/runtime_raise.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "sim/clock.h"
#include "sim/faults.h"
#include "sim/log.h"
#include "supervisor/port.h"

namespace {

using kt::Kernel;
using kt::run_main;

// --- waking up --------------------------------------------------------------------------

struct WakeCase {
  // Delays in port ticks, passed in this order to two successive requests. One port tick lasts 32
  // kernel ticks.
  uint32_t first, second;
};

class PortWake : public Kernel, public ::testing::WithParamInterface<WakeCase> {};

// The earliest request between two idles wins, whichever order they come in.
TEST_P(PortWake, TheEarliestRequestWins) {
  // The body given to run_main captures nothing, so it can reach these values only because they
  // are static. The parameter is assigned in a separate statement because a static initialiser
  // runs once and would keep the first case for the later ones.
  static WakeCase c;
  static uint64_t asked_at[2], woke;
  c = GetParam();
  run_main([] {
    asked_at[0] = sim::clock_peek_ticks();
    port_interrupt_after_ticks(c.first);
    asked_at[1] = sim::clock_peek_ticks();
    port_interrupt_after_ticks(c.second);
    port_idle_until_interrupt();
    woke = sim::clock_peek_ticks();
    return 0;
  });
  // Each request reads the clock once (one tick of virtual time) for its "now".
  size_t i = c.first <= c.second ? 0 : 1;
  // With {10, 5} the second request wins: it is asked at tick 1, so the wake-up comes at 1 + 1 + 5
  // * 32 = 162. With {5, 10} the first wins, at 0 + 1 + 160 = 161. On a tie the first wins,
  // because it was asked one kernel tick sooner.
  uint32_t earliest = c.first <= c.second ? c.first : c.second;
  EXPECT_EQ(woke, asked_at[i] + 1 + uint64_t(earliest) * 32);
}

// The later request is shorter, then longer, then equal. The equal pair shows that repeating a
// delay does not push back the deadline already set.
INSTANTIATE_TEST_SUITE_P(Orders, PortWake, ::testing::Values(WakeCase{10, 5}, WakeCase{5, 10}, WakeCase{7, 7}));

// The sample is taken after the 10-tick request, so that request's own clock read is not counted.
// The second request reads its "now" as before + 1, and 5 * 32 gives the 160.
TEST_F(Kernel, FiveTicksAreOneHundredSixtyKernelTicks) {
  static uint64_t before, woke;
  run_main([] {
    port_interrupt_after_ticks(10);
    before = sim::clock_peek_ticks();
    port_interrupt_after_ticks(5);
    port_idle_until_interrupt();
    woke = sim::clock_peek_ticks();
    return 0;
  });
  EXPECT_EQ(woke - (before + 1), 160u);
}

TEST_F(Kernel, AnIdleWithoutARequestSleepsUntilWoken) {
  static uint64_t woke;
  run_main([] {
    // The kernel keeps hold of a running timer, so the object must stay valid until it expires. A
    // period of K_NO_WAIT makes it fire once.
    static k_timer waker;
    k_timer_init(&waker, [](k_timer*) { port_wake_main_task(); }, nullptr);
    k_timer_start(&waker, K_TICKS(5000), K_NO_WAIT);
    port_idle_until_interrupt();
    woke = sim::clock_peek_ticks();
    return 0;
  });
  // Exactly the timer's delay: with no request pending there is no deadline, and neither starting
  // the timer nor idling costs a tick of virtual time.
  EXPECT_EQ(woke, 5000u);
}

// A wake-up posted before the idle is stale: the idle clears it and waits for the deadline.
TEST_F(Kernel, TheDeadlineIsForgottenAfterEachIdle) {
  // The request reads the clock at tick 1 and asks for one port tick, so the first idle ends at 1
  // + 32 = 33. If that deadline outlived the idle, the second idle would return at once and both
  // times would be equal.
  static uint64_t first, second;
  run_main([] {
    port_interrupt_after_ticks(1);
    port_idle_until_interrupt();
    first = sim::clock_peek_ticks();
    static k_timer waker;
    k_timer_init(&waker, [](k_timer*) { port_wake_main_task(); }, nullptr);
    k_timer_start(&waker, K_TICKS(3000), K_NO_WAIT);
    port_idle_until_interrupt();  // no request: only the timer ends it
    second = sim::clock_peek_ticks();
    return 0;
  });
  EXPECT_EQ(first, 33u);
  EXPECT_EQ(second, first + 3000);  // the timer's own delay, nothing earlier
}

TEST_F(Kernel, RawTicksAreKernelTicksOverThirtyTwo) {
  // At kernel tick 100 the division gives 100 / 32 = 3 whole port ticks, and the remainder of 4
  // goes out through the pointer.
  static uint64_t ticks, read_at;
  static uint8_t sub;
  run_main([] {
    k_sleep(K_TICKS(99));  // the read below costs the hundredth tick
    ticks = port_get_raw_ticks(&sub);
    read_at = sim::clock_peek_ticks();
    // This second read happens at tick 101, which still divides to 3, so the result is the same
    // although the clock has moved.
    EXPECT_EQ(port_get_raw_ticks(nullptr), 3u);  // no remainder wanted
    return 0;
  });
  EXPECT_EQ(read_at, 100u);
  EXPECT_EQ(ticks, 3u);
  EXPECT_EQ(sub, 4);
}

// No deadline is requested here, so without port_enable_tick before the idle nothing would end it.
// At 1024 ticks a second and 32 kernel ticks each, the first one falls on kernel tick 32.
TEST_F(Kernel, TheTickTimerCallsTheSupervisorTick1024TimesASecond) {
  static uint64_t woke;
  run_main([] {
    port_init();
    port_enable_tick();
    // Each tick wakes the main thread: the first idle ends at the first tick.
    port_idle_until_interrupt();
    woke = sim::clock_peek_ticks();
    port_disable_tick();
    return 0;
  });
  EXPECT_EQ(woke, 32u);
}

TEST_F(Kernel, StackBoundsEncloseTheMainThreadsFrames) {
  // The stack grows downwards, so the limit is the low address and the top the high one. The local
  // lives in a frame of the main thread and has to lie strictly between them.
  static uintptr_t limit, top, local;
  run_main([] {
    int here = 0;
    local = reinterpret_cast<uintptr_t>(&here);
    limit = reinterpret_cast<uintptr_t>(port_stack_get_limit());
    top = reinterpret_cast<uintptr_t>(port_stack_get_top());
    return here;
  });
  EXPECT_LT(limit, local);
  EXPECT_LT(local, top);
  EXPECT_LE(top - limit, sim::kMainStackSize);
  // The reported range may be up to 4096 bytes smaller than the configured stack, but never
  // larger.
  EXPECT_GE(top - limit, sim::kMainStackSize - 4096);
}

TEST(PortWord, NothingSurvivesAReset) {
  // A non-zero word, so that reading back 0 proves it was not kept rather than merely stored and
  // returned.
  port_set_saved_word(0x1234);
  EXPECT_EQ(port_get_saved_word(), 0u);
  EXPECT_FALSE(port_boot_button_pressed());
}

// --- the allocator -----------------------------------------------------------------------

std::string read_file(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Captures the board log (printk) into a temporary file.
class LogCapture {
 public:
  // mkstemp is used for its unique name, so its descriptor is closed at once and the log opens the
  // file by path. The start offset is measured after log_open, which keeps anything written by the
  // opening itself out of text().
  LogCapture() {
    char tmpl[] = "/tmp/emberlyn-port-log-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
    std::string err;
    EXPECT_TRUE(sim::log_open(path_, &err)) << err;
    start_ = read_file(path_).size();
  }
  ~LogCapture() { unlink(path_.c_str()); }
  // Reads the file again on every call, so it sees lines logged since the last one. It needs the
  // object alive, because the destructor removes the file.
  std::string text() const { return read_file(path_).substr(start_); }

 private:
  std::string path_;
  size_t start_ = 0;
};

// Tells pool blocks from platform blocks by address. The range is half open: ram_bounds[1] is the
// first byte past the region.
bool in_region(const void* p) {
  auto* b = static_cast<const uint8_t*>(p);
  return b >= ram_bounds[0] && b < ram_bounds[1];
}

// Starts and leaves each test with no pools and no malloc fault. The clean-up matters after a
// failed assertion too, and for the test that ends with the fault still switched on.
class PortHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    port_heap_reset_for_tests();
    sim::malloc_fail(0);
  }
  void TearDown() override {
    sim::malloc_fail(0);
    port_heap_reset_for_tests();
  }
};

TEST_F(PortHeap, WithoutPoolsTheLargestFreeSizeIs64KiBAndMallocServes) {
  // With no pool to measure, the port reports this fixed figure, and the block below comes from
  // outside the board region.
  EXPECT_EQ(port_heap_get_largest_free_size(), 65536u);
  void* p = port_malloc(100, false);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(in_region(p));
  std::memset(p, 0xAB, 100);
  port_free(p);
}

TEST_F(PortHeap, InitCoversTheBoardRegionAndSaysSo) {
  // The capture has to exist before port_heap_init, since it shows only what is logged after it
  // was opened.
  LogCapture log;
  port_heap_init();
  EXPECT_NE(log.text().find("Init heap at "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(" with size 351256\n"), std::string::npos) << log.text();
  size_t largest = port_heap_get_largest_free_size();
  // The heap's own bookkeeping takes part of the 351256 bytes, so the largest block is a little
  // smaller than the region. A range is checked instead of an exact figure.
  EXPECT_GT(largest, 340000u);
  EXPECT_LT(largest, 351256u);
  // The largest size reported is one that can really be had, all of it at once.
  void* big = port_malloc(largest, false);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(in_region(big));
  EXPECT_TRUE(in_region(static_cast<uint8_t*>(big) + largest - 1));
  // Taking the largest block leaves only scraps, and freeing it must restore the very same figure,
  // which shows that the free space was joined again.
  EXPECT_LT(port_heap_get_largest_free_size(), 8192u);
  port_free(big);
  EXPECT_EQ(port_heap_get_largest_free_size(), largest);
}

TEST_F(PortHeap, BlocksGoBackToTheAllocatorTheyCameFrom) {
  port_heap_init();
  size_t initial = port_heap_get_largest_free_size();
  // Two blocks of 200000 bytes need 400000, more than the region's 351256, so the second cannot
  // come from the pool.
  void* a = port_malloc(200000, false);
  void* b = port_malloc(200000, false);  // no room left in the pool: the platform serves it
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(in_region(a));
  EXPECT_FALSE(in_region(b));
  std::memset(a, 1, 200000);
  std::memset(b, 2, 200000);
  // Resizing keeps each block with its allocator and the contents with the block.
  auto* b2 = static_cast<uint8_t*>(port_realloc(b, 300000, false));
  ASSERT_NE(b2, nullptr);
  // Index 199999 is the last byte of the old size before growing, and 99999 below is the last byte
  // kept after shrinking, so both checks cover the whole copied range.
  EXPECT_EQ(b2[199999], 2);
  auto* a2 = static_cast<uint8_t*>(port_realloc(a, 100000, false));
  ASSERT_NE(a2, nullptr);
  EXPECT_TRUE(in_region(a2));
  EXPECT_EQ(a2[99999], 1);
  port_free(b2);
  port_free(a2);
  // Both blocks are back. A platform block returned to the pool, or a pool block that was lost,
  // would show up as a different figure.
  EXPECT_EQ(port_heap_get_largest_free_size(), initial);
  port_free(nullptr);  // nothing
  // Resizing null allocates and resizing to zero frees, returning null. The pool figure afterwards
  // confirms that the block really went back.
  void* c = port_realloc(nullptr, 64, false);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(in_region(c));
  EXPECT_EQ(port_realloc(c, 0, false), nullptr);  // freed
  EXPECT_EQ(port_heap_get_largest_free_size(), initial);
}

TEST_F(PortHeap, TheBenchsMallocFaultMakesAllocationsFail) {
  port_heap_init();
  // A positive count fails that many allocations and then lets them through; a negative one keeps
  // failing until it is reset. The pool has room the whole time, so the null results come from the
  // fault alone.
  sim::malloc_fail(2);
  EXPECT_EQ(port_malloc(16, false), nullptr);
  EXPECT_EQ(port_malloc(16, false), nullptr);
  void* p = port_malloc(16, false);
  EXPECT_NE(p, nullptr);
  port_free(p);
  sim::malloc_fail(-1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(port_malloc(16, false), nullptr);
}

// --- Python-side services: a heap for exceptions ------------------------------------------

alignas(16) uint8_t gc_mem[64 * 1024];

// Adds an interpreter state, a stack limit and a 64 KiB Python heap to the empty port heap. The
// heap is set up before the qstr table and taken down after it, and the state is zeroed at both
// ends so that nothing passes between tests.
class PortRuntime : public PortHeap {
 protected:
  void SetUp() override {
    PortHeap::SetUp();
    std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
    zv_stack_ctrl_init();
    zv_stack_set_limit(256 * 1024);
    gc_init(gc_mem, gc_mem + sizeof(gc_mem));
    qstr_init();
  }
  void TearDown() override {
    qstr_reset();
    gc_deinit();
    std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
    PortHeap::TearDown();
  }
};

// Returns the exception raised for the error, or ZV_OBJ_NULL if nothing was raised. nlr_push
// returns 0 at first and non-zero when a raise jumps back to it, so nlr_pop belongs only on the
// path that did not raise.
[[gnu::noinline]] zv_obj_t raise_caught(int err) {
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    raise_zephyr_error(err);
    nlr_pop();
    return ZV_OBJ_NULL;
  }
  return static_cast<zv_obj_t>(nlr.ret_val);
}

struct ErrCase {
  int err;
  const char* printed;
};

TEST_F(PortRuntime, KernelErrorsBecomeOSErrorWithTheKernelsNumber) {
  // The argument is negative but the exception carries the positive number: -5 logs "EIO" and
  // gives OSError with value 5. Numbers logged without a name, such as -19, still raise OSError
  // with their own value.
  const ErrCase cases[] = {
      {-19, "Zephyr error -19\n"}, {-5, "EIO\n"},         {-134, "ENOTSUP\n"},
      {-22, "EINVAL\n"},           {-88, "ENOSYS\n"},     {-112, "EADDRINUSE\n"},
      {-128, "ENOTCONN\n"},        {-1, "Zephyr error -1\n"},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.err);
    // A fresh capture per case, so the comparison covers exactly one error's output, newline
    // included.
    LogCapture log;
    zv_obj_t exc = raise_caught(c.err);
    ASSERT_NE(exc, ZV_OBJ_NULL);
    EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_OSError));
    zv_obj_t value = zv_obj_exception_get_value(exc);
    ASSERT_TRUE(zv_obj_is_small_int(value));
    EXPECT_EQ(zv_obj_small_int_value(value), -c.err);
    EXPECT_EQ(log.text(), c.printed);
  }
  LogCapture quiet;
  // Zero is not an error: nothing is raised and nothing is logged.
  EXPECT_EQ(raise_caught(0), ZV_OBJ_NULL);
  EXPECT_EQ(quiet.text(), "");
}

TEST_F(PortRuntime, FreeingAnObjectRoutesItToItsHeap) {
  port_heap_init();
  size_t initial = port_heap_get_largest_free_size();
  void* on_gc = gc_alloc(48, 0);
  ASSERT_NE(on_gc, nullptr);
  ASSERT_EQ(gc_nbytes(on_gc), 48u);
  // Takes the largest block in one piece, so the free figure drops sharply and its recovery shows
  // when this block is released.
  void* on_port = port_malloc(initial, false);
  ASSERT_NE(on_port, nullptr);
  ASSERT_LT(port_heap_get_largest_free_size(), initial / 2);

  tavrin_free_obj(static_cast<zv_obj_t>(on_gc));
  EXPECT_EQ(gc_nbytes(on_gc), 0u);  // freed on the Python heap
  // The port's pool has not moved, so the first free did not reach it.
  EXPECT_LT(port_heap_get_largest_free_size(), initial);
  tavrin_free_obj(static_cast<zv_obj_t>(on_port));
  EXPECT_EQ(port_heap_get_largest_free_size(), initial);  // back in the port's pool
  tavrin_free_obj(zv_const_none);                         // nothing at all

  // Between runs there is no Python heap: everything goes to the port.
  void* late = port_malloc(initial, false);
  ASSERT_LT(port_heap_get_largest_free_size(), initial / 2);
  gc_deinit();
  tavrin_free_obj(static_cast<zv_obj_t>(late));
  EXPECT_EQ(port_heap_get_largest_free_size(), initial);
  // TearDown shuts down the Python heap itself, so one is put back before it runs.
  gc_init(gc_mem, gc_mem + sizeof(gc_mem));
}

}  // namespace
