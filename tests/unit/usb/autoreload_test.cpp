// Auto-reload as the drive's host writes drive it: the debounce on the board clock,
// suspension, and triggers that do not count.
#include <gtest/gtest.h>

#include <zephyr/kernel.h>

#include "../sim_kernel/fixture.h"
#include "py/runtime.h"
#include "py/runtime_raise.h"
#include "runtime_fixture.h"
#include "supervisor/shared/autoreload.h"
#include "supervisor/shared/tick.h"

namespace {

class Autoreload : public kt::Kernel {
 protected:
  void TearDown() override {
    autoreload_disable();
    autoreload_reset();
    autoreload_resume(AUTORELOAD_SUSPEND_USB | AUTORELOAD_SUSPEND_REPL);
    supervisor_set_run_reason(RUN_REASON_STARTUP);
    kt::Kernel::TearDown();
  }
};

void sleep_until(uint32_t start, uint32_t ms) {
  while (supervisor_ticks_ms32() - start < ms) k_msleep(10);
}

TEST_F(Autoreload, TwoTriggers500MsApartGiveOneReload750MsAfterTheSecond) {
  kt::run_main([] {
    autoreload_enable();
    k_msleep(100);
    uint32_t t0 = supervisor_ticks_ms32();
    autoreload_trigger();
    EXPECT_TRUE(autoreload_pending());
    EXPECT_EQ(supervisor_get_run_reason(), RUN_REASON_AUTO_RELOAD);
    sleep_until(t0, 500);
    EXPECT_FALSE(autoreload_ready());
    uint32_t t1 = supervisor_ticks_ms32();
    autoreload_trigger();
    sleep_until(t0, 800);  // 800 ms after the first, 300 after the second
    EXPECT_FALSE(autoreload_ready());
    sleep_until(t1, 740);
    EXPECT_FALSE(autoreload_ready());
    EXPECT_GT(autoreload_ms_until_ready(), 0u);
    EXPECT_LE(autoreload_ms_until_ready(), 11u);
    sleep_until(t1, 760);
    EXPECT_TRUE(autoreload_ready());
    EXPECT_EQ(autoreload_ms_until_ready(), 0u);
    autoreload_reset();
    EXPECT_FALSE(autoreload_pending());
    EXPECT_FALSE(autoreload_ready());
    return 0;
  });
}

TEST_F(Autoreload, TriggersThatDoNotCount) {
  kt::run_main([] {
    // Disabled: nothing.
    autoreload_disable();
    autoreload_trigger();
    EXPECT_FALSE(autoreload_pending());
    // Suspended by a host write burst or the REPL: nothing either.
    autoreload_enable();
    for (uint32_t mask : {AUTORELOAD_SUSPEND_USB, AUTORELOAD_SUSPEND_REPL}) {
      autoreload_suspend(mask);
      autoreload_trigger();
      EXPECT_FALSE(autoreload_pending()) << mask;
      EXPECT_EQ(autoreload_ms_until_ready(), UINT32_MAX) << mask;
      autoreload_resume(mask);
    }
    // A pending reload waits while suspended and goes on once resumed.
    autoreload_trigger();
    uint32_t t0 = supervisor_ticks_ms32();
    autoreload_suspend(AUTORELOAD_SUSPEND_USB);
    sleep_until(t0, 1000);
    EXPECT_TRUE(autoreload_pending());
    EXPECT_FALSE(autoreload_ready());
    autoreload_resume(AUTORELOAD_SUSPEND_USB);
    EXPECT_TRUE(autoreload_ready());
    // Enabling again forgets it.
    autoreload_enable();
    EXPECT_FALSE(autoreload_pending());
    return 0;
  });
}

TEST_F(Autoreload, ATriggerAtTimeZeroIsNotTakenAsLongPast) {
  kt::run_main([] {
    autoreload_enable();
    autoreload_trigger();  // stamped 1: 0 means none
    EXPECT_TRUE(autoreload_pending());
    EXPECT_FALSE(autoreload_ready());
    sleep_until(0, 760);
    EXPECT_TRUE(autoreload_ready());
    return 0;
  });
}

class ReloadWithRuntime : public testrt::RuntimeTest {
 protected:
  ReloadWithRuntime() : RuntimeTest(testrt::RuntimeOptions{.runtime = true}) {}
  void on_stop() override {
    ZV_STATE_ROOTS(pending_exception) = nullptr;
    supervisor_set_run_reason(RUN_REASON_STARTUP);
  }
};

TEST_F(ReloadWithRuntime, AReloadMakesTheRuntimesReloadExceptionPending) {
  EXPECT_EQ(ZV_STATE_ROOTS(pending_exception), nullptr);
  reload_initiate(RUN_REASON_SUPERVISOR_RELOAD);
  EXPECT_EQ(supervisor_get_run_reason(), RUN_REASON_SUPERVISOR_RELOAD);
  zv_obj_t pending = static_cast<zv_obj_t>(ZV_STATE_ROOTS(pending_exception));
  ASSERT_NE(pending, nullptr);
  EXPECT_TRUE(zv_obj_exception_match(pending, &zv_type_ReloadException));
  EXPECT_FALSE(autoreload_pending());  // no host trigger: no quiet time to wait for
}

TEST_F(ReloadWithRuntime, BetweenRunsThereIsNothingToStop) {
  // As the main loop leaves it once a runtime stopped: the exception is gone.
  ZV_STATE_ROOTS(reload_exception_obj) = nullptr;
  reload_initiate(RUN_REASON_AUTO_RELOAD);
  EXPECT_EQ(ZV_STATE_ROOTS(pending_exception), nullptr);
  EXPECT_EQ(supervisor_get_run_reason(), RUN_REASON_AUTO_RELOAD);
}

}  // namespace
