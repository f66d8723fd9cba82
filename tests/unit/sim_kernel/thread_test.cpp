// Threads, their stacks, interrupts and the interrupt lock.
#include "fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <sim/irq.h>

using namespace kt;

namespace {

// Checks where threads run, how they start and end, and what the interrupt and scheduler locks
// hold off. The address test takes the reported start as the lower bound and leaves out the top
// delta bytes: with start 1000, size 100 and delta 10, addresses 1000 to 1089 are inside. Thread
// entries cannot capture, so they report through statics that are read once the thread has been
// joined. Tests that involve host threads also sleep in real time, because the virtual clock does
// not pace those.
bool inside(const k_thread* t, const void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    return a >= t->stack_info.start && a < t->stack_info.start + t->stack_info.size - t->stack_info.delta;
}

}  // namespace

TEST_F(Kernel, MainRunsOnAStackOfExactlyTheGivenSize) {
    static bool local_inside;
    static size_t size, delta;
    int r = run_main([] {
        int local = 0;
        k_tid_t me = k_current_get();
        // The address of a local shows which memory the thread really runs on, independent of what
        // stack_info claims.
        local_inside = inside(me, &local);
        size = me->stack_info.size;
        delta = me->stack_info.delta;
        return 42;
    }, 256 * 1024);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(size, 256u * 1024);
    EXPECT_TRUE(local_inside);
    EXPECT_LT(delta, 64u * 1024);  // the host's reserve at the top stays small
}

TEST_F(Kernel, ThreadsRunOnTheirStackOrABiggerOneWhoseRealBoundsTheyReport) {
    // Static storage keeps the stacks and thread records alive after the joins, so the bounds can
    // still be read when run_main has returned.
    alignas(16) static K_THREAD_STACK_DEFINE(big_stack, 512 * 1024);
    alignas(16) static K_THREAD_STACK_DEFINE(tiny_stack, 1024);
    static k_thread big, tiny;
    static bool big_inside, tiny_inside;
    run_main([] {
        k_thread_create(&big, big_stack, K_THREAD_STACK_SIZEOF(big_stack), [](void*, void*, void*) {
            int local;
            big_inside = inside(k_current_get(), &local);
        }, nullptr, nullptr, nullptr, 5, 0, K_NO_WAIT);
        // The requested 1024 bytes are less than host code needs, so the kernel must supply a
        // larger stack and put its bounds in the record.
        k_thread_create(&tiny, tiny_stack, K_THREAD_STACK_SIZEOF(tiny_stack), [](void*, void*, void*) {
            int local;
            tiny_inside = inside(k_current_get(), &local);
        }, nullptr, nullptr, nullptr, 5, 0, K_NO_WAIT);
        EXPECT_EQ(k_thread_join(&big, K_FOREVER), 0);
        EXPECT_EQ(k_thread_join(&tiny, K_FOREVER), 0);
        return 0;
    });
    EXPECT_EQ(big.stack_info.start, reinterpret_cast<uintptr_t>(big_stack));
    EXPECT_EQ(big.stack_info.size, sizeof big_stack);
    EXPECT_TRUE(big_inside);
    // Too small for host code: it ran elsewhere, and says so.
    EXPECT_TRUE(tiny_inside);
    EXPECT_NE(tiny.stack_info.start, reinterpret_cast<uintptr_t>(tiny_stack));
    EXPECT_GE(tiny.stack_info.size, 64u * 1024);
}

TEST_F(Kernel, JoinCodesDelayedStartAndAllocatedStacks) {
    static int rc_busy, rc_self, rc_timeout, rc_done, rc_never, rc_free, rc_free_again;
    static int64_t started_at;
    static k_thread worker, late, held;
    run_main([] {
        static k_sem go;
        k_sem_init(&go, 0, 1);
        k_thread_create(&worker, nullptr, 0, [](void*, void*, void*) { k_sem_take(&go, K_FOREVER); },
                        nullptr, nullptr, nullptr, 5, 0, K_NO_WAIT);
        // The worker cannot finish until the semaphore is given, so a no-wait join finds it alive
        // and gives -EBUSY.
        rc_busy = k_thread_join(&worker, K_NO_WAIT);
        // Waiting for itself could not end, so even K_FOREVER has to return at once with -EDEADLK.
        rc_self = k_thread_join(k_current_get(), K_FOREVER);
        rc_timeout = k_thread_join(&worker, K_TICKS(20));
        k_sem_give(&go);
        rc_done = k_thread_join(&worker, K_FOREVER);
        // This record was not passed to k_thread_create, which the join must tell from a thread
        // that has finished: -EINVAL rather than 0.
        static k_thread never;
        rc_never = k_thread_join(&never, K_NO_WAIT);

        int64_t t0 = k_uptime_ticks();
        // The thread gets a pointer to the local t0, which stays valid because main joins it
        // before leaving this scope.
        k_thread_create(&late, nullptr, 0, [](void* t0p, void*, void*) {
            started_at = k_uptime_ticks() - *static_cast<int64_t*>(t0p);
        }, &t0, nullptr, nullptr, 5, 0, K_TICKS(500));
        k_thread_join(&late, K_FOREVER);

        // Large enough for the thread to run on it directly, so the reported start must be this
        // address and not that of a substitute.
        k_thread_stack_t* stack = k_thread_stack_alloc(300 * 1024, 0);
        EXPECT_NE(stack, nullptr);
        // A K_FOREVER delay creates the thread without starting it; it stays that way until
        // k_thread_start.
        k_thread_create(&held, stack, 300 * 1024, [](void*, void*, void*) {}, nullptr, nullptr, nullptr, 5, 0,
                        K_FOREVER);
        k_sleep(K_TICKS(10));
        EXPECT_EQ(k_thread_join(&held, K_NO_WAIT), -EBUSY);  // not started yet
        k_thread_start(&held);
        k_thread_join(&held, K_FOREVER);
        EXPECT_EQ(held.stack_info.start, reinterpret_cast<uintptr_t>(stack));
        // Freed after the join, when no thread is on it any more. The second free must be
        // recognised as unknown memory and return -EINVAL.
        rc_free = k_thread_stack_free(stack);
        rc_free_again = k_thread_stack_free(stack);
        return 0;
    });
    EXPECT_EQ(rc_busy, -EBUSY);
    EXPECT_EQ(rc_self, -EDEADLK);
    EXPECT_EQ(rc_timeout, -EAGAIN);
    EXPECT_EQ(rc_done, 0);
    EXPECT_EQ(rc_never, -EINVAL);
    EXPECT_EQ(started_at, 500 + 1);
    EXPECT_EQ(rc_free, 0);
    EXPECT_EQ(rc_free_again, -EINVAL);
}

TEST_F(Kernel, PrioritiesAndNamesAreKept) {
    run_main([] {
        k_tid_t me = k_current_get();
        k_thread_priority_set(me, 14);
        EXPECT_EQ(k_thread_priority_get(me), 14);
        EXPECT_STREQ(k_thread_name_get(me), "main");
        k_thread_name_set(me, "renamed");
        EXPECT_STREQ(k_thread_name_get(me), "renamed");
        int x;
        // The pointer is stored and handed back without being followed, so an uninitialised
        // variable will do.
        k_thread_custom_data_set(&x);
        EXPECT_EQ(k_thread_custom_data_get(), &x);
        return 0;
    });
}

TEST_F(Kernel, IsrScopeMarksInterruptContextAndExcludesIrqLockHolders) {
    static std::atomic<bool> isr_ran{false}, seen_in_isr{false};
    static bool ran_while_locked;
    isr_ran = false;
    run_main([] {
        EXPECT_FALSE(k_is_in_isr());
        unsigned key = irq_lock();
        // The second key records that interrupts were already locked. Releasing it leaves the mask
        // in place; releasing the first key is what lets the interrupt in.
        unsigned key2 = irq_lock();  // nests
        std::thread irq([] {
            sim::IsrScope isr;
            seen_in_isr = k_is_in_isr();
            isr_ran = true;
        });
        // The interrupt is a real host thread, so yielding and sleeping in host time gives it a
        // fair chance to enter too early.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        irq_unlock(key2);
        // Sampled between the two unlocks: the inner lock is gone, and the outer one alone must
        // still keep the interrupt out.
        ran_while_locked = isr_ran.load();
        irq_unlock(key);
        // The join has to follow the full unlock, as the host thread cannot finish while it waits
        // to enter its IsrScope.
        irq.join();
        EXPECT_FALSE(k_is_in_isr());
        return 0;
    });
    EXPECT_FALSE(ran_while_locked);
    EXPECT_TRUE(isr_ran.load());
    EXPECT_TRUE(seen_in_isr.load());
}

TEST_F(Kernel, WaitingWithInterruptsMaskedLetsThemInAndMasksAgain) {
    static std::atomic<int> expiries{0};
    static bool still_locked;
    expiries = 0;
    run_main([] {
        static k_timer t;
        k_timer_init(&t, [](k_timer*) { ++expiries; }, nullptr);
        k_timer_start(&t, K_TICKS(10), K_TICKS(10));
        unsigned key = irq_lock();
        k_sleep(K_TICKS(55));  // would never end if the timer could not fire
        // With a period of 10, the sleep of 55 ticks covers the expiries at 10, 20, 30, 40 and 50,
        // so five are expected.
        int during = expiries.load();
        // Still masked: a due timer waits for the unlock.
        k_busy_wait(1000);
        // The busy wait lets time pass without giving up the mask, so expiries come due but the
        // count must not move.
        still_locked = expiries.load() == during;
        irq_unlock(key);  // taken here
        // Stopped after the unlock, so the held-back expiry is delivered first and the final count
        // exceeds 5.
        k_timer_stop(&t);
        EXPECT_EQ(during, 5);
        return 0;
    });
    EXPECT_TRUE(still_locked);
    EXPECT_GT(expiries.load(), 5);
}

TEST_F(Kernel, SchedulerLockHoldsOffWokenThreads) {
    static std::atomic<int> stage{0};
    static int seen_under_lock;
    stage = 0;
    run_main([] {
        static k_sem s;
        k_sem_init(&s, 0, 1);
        static k_thread t;
        k_thread_create(&t, nullptr, 0, [](void*, void*, void*) {
            k_sem_take(&s, K_FOREVER);
            stage = 2;
        }, nullptr, nullptr, nullptr, 5, 0, K_NO_WAIT);
        // Lets the thread reach its semaphore wait, so the give below wakes a blocked thread
        // rather than leaving a count behind.
        k_sleep(K_TICKS(5));
        k_sched_lock();
        k_sem_give(&s);
        // The give has made the thread ready. Host time passes here so that a lock that failed to
        // hold it back would show as stage 2.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen_under_lock = stage.load();
        k_sched_unlock();
        k_thread_join(&t, K_FOREVER);
        return 0;
    });
    EXPECT_EQ(seen_under_lock, 0);
    EXPECT_EQ(stage.load(), 2);
}

TEST_F(Kernel, SleepReturnsWhatIsLeftWhenWokenEarly) {
    static int32_t left;
    run_main([] {
        static k_thread sleeper;
        k_thread_create(&sleeper, nullptr, 0, [](void*, void*, void*) { left = k_msleep(1000); },
                        nullptr, nullptr, nullptr, 5, 0, K_NO_WAIT);
        k_msleep(250);
        // Ends the 1000 ms sleep after about 250 ms, so k_msleep reports about 750; the checks
        // allow 1 ms either way for rounding.
        k_wakeup(&sleeper);
        k_thread_join(&sleeper, K_FOREVER);
        return 0;
    });
    EXPECT_GE(left, 749);
    EXPECT_LE(left, 751);
}

TEST_F(Kernel, KernelObjectsNeedNoZeroedMemoryAndSurviveReinitialisation) {
    static int ran, expiries_after_reinit;
    ran = 0;
    run_main([] {
        alignas(k_thread) static unsigned char raw[sizeof(k_thread)];
        std::memset(raw, 0xa5, sizeof raw);  // as from a reused heap block
        auto* t = reinterpret_cast<k_thread*>(raw);
        // A record full of 0xa5 must not be taken for a live thread; the kernel has to recognise
        // its own records by more than non-zero fields.
        EXPECT_EQ(k_thread_join(t, K_NO_WAIT), -EINVAL);
        k_thread_create(t, nullptr, 0, [](void*, void*, void*) { ++ran; }, nullptr, nullptr, nullptr, 5, 0,
                        K_NO_WAIT);
        // The record is used again below, which is allowed only once its first thread has ended.
        EXPECT_EQ(k_thread_join(t, K_FOREVER), 0);
        // And again on the same record.
        k_thread_create(t, nullptr, 0, [](void*, void*, void*) { ++ran; }, nullptr, nullptr, nullptr, 5, 0,
                        K_NO_WAIT);
        EXPECT_EQ(k_thread_join(t, K_FOREVER), 0);

        static k_timer timer;
        static std::atomic<int> n{0};
        k_timer_init(&timer, [](k_timer*) { ++n; }, nullptr);
        k_timer_start(&timer, K_TICKS(10), K_TICKS(10));
        // Covers the expiries at 10 and 20, so the timer is known to be running when it is
        // initialised again.
        k_sleep(K_TICKS(25));
        k_timer_init(&timer, [](k_timer*) { ++n; }, nullptr);  // drops the running one
        // Taken after the second init. The old timer would add about ten expiries in the next 100
        // ticks, and the expected number is 0.
        int before = n.load();
        k_sleep(K_TICKS(100));
        expiries_after_reinit = n.load() - before;
        return 0;
    });
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(expiries_after_reinit, 0);
}
