// The virtual board clock: idle jumps, read cost, timers, determinism, bench holds.
#include "fixture.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <sim/irq.h>

using namespace kt;

namespace {

// Checks the kernel's clock, mostly in virtual mode, where 32768 ticks make a second. Virtual time
// moves in two ways: it jumps to the next deadline when the firmware is idle, and each uptime read
// adds one tick, which is why many expected values end in + 1. The firmware bodies run through
// run_main and capture nothing, so results leave through statics or packed into the returned
// number. Later tests hold the clock from a separate bench thread, switch to the real clock, or
// wake the board from outside.
std::atomic<int> g_ticks{0};
std::atomic<int> g_ticks_outside_isr{0};

// Expiry function shared by several tests; it also counts calls made outside interrupt context,
// which should stay at zero.
void count_tick(k_timer*) {
    if (!k_is_in_isr()) ++g_ticks_outside_isr;
    ++g_ticks;
}

}  // namespace

TEST_F(Kernel, TenVirtualSecondsOf1024HzTicksGiveExactly10240ExpiriesFast) {
    g_ticks = 0;
    g_ticks_outside_isr = 0;
    auto wall0 = std::chrono::steady_clock::now();
    int64_t woke = run_main([] {
        static k_timer tick;
        k_timer_init(&tick, count_tick, nullptr);
        // 32 ticks of 1/32768 s give 1024 expiries a second. Ten seconds are 327680 ticks, and
        // 327680 / 32 = 10240, counting the expiry that falls on the very tick the sleep ends.
        k_timer_start(&tick, K_TICKS(32), K_TICKS(32));
        k_sleep(K_SECONDS(10));
        k_timer_stop(&tick);
        return static_cast<int>(k_uptime_ticks());
    });
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    EXPECT_EQ(g_ticks.load(), 10240);
    EXPECT_EQ(g_ticks_outside_isr.load(), 0);
    EXPECT_EQ(woke, 10 * 32768 + 1);  // woken at 10 s, plus the read's own tick
    // Ten virtual seconds must pass in under one real second, which needs the idle clock to jump
    // instead of waiting.
    EXPECT_LT(wall, 1.0);
}

TEST_F(Kernel, ClockReadsCostOneTickSoBusyWaitsEnd) {
    int64_t spins = run_main([] {
        int64_t start = k_uptime_ticks();
        int n = 0;
        while (k_uptime_ticks() < start + 1000) ++n;
        return n;
    });
    // The loop's reads return start + 1 up to start + 1000. The last one fails the comparison, so
    // n is raised 999 times.
    EXPECT_EQ(spins, 999);
}

TEST_F(Kernel, BusyWaitSpendsItsTimeAndFiresTimersOnTheWay) {
    g_ticks = 0;
    int64_t end = run_main([] {
        static k_timer tick;
        k_timer_init(&tick, count_tick, nullptr);
        k_timer_start(&tick, K_TICKS(32), K_TICKS(32));
        k_busy_wait(100000);  // 100 ms = 3277 ticks (rounded up)
        int at = g_ticks.load();
        k_timer_stop(&tick);
        // Packs two results into one number: 3277 / 32 = 102 expiries and the final read of 3278
        // give 10203278. The tick count must stay below 100000 for the split to work.
        return at * 100000 + static_cast<int>(k_uptime_ticks());
    });
    EXPECT_EQ(end / 100000, 3277 / 32);
    EXPECT_EQ(end % 100000, 3277 + 1);
}

TEST_F(Kernel, TimersDueThroughReadsFireOnTheReadingThreadAsInterrupts) {
    static std::atomic<bool> fired_in_isr{false};
    static std::atomic<k_tid_t> fired_on{nullptr};
    fired_in_isr = false;
    fired_on = nullptr;
    int r = run_main([] {
        static k_timer t;
        k_timer_init(&t, [](k_timer*) {
            fired_in_isr = k_is_in_isr();
            // In an interrupt the current thread is the one interrupted, so this records whose
            // clock read made the timer fire.
            fired_on = k_current_get();
        }, nullptr);
        k_timer_start(&t, K_TICKS(50), K_NO_WAIT);
        while (fired_on.load() == nullptr) (void)k_uptime_ticks();
        return fired_on.load() == k_current_get() ? static_cast<int>(k_uptime_ticks()) : -1;
    });
    EXPECT_TRUE(fired_in_isr.load());
    EXPECT_EQ(r, 51);  // due at tick 50 on the 50th read; the next read is 51
}

TEST_F(Kernel, PeriodicTimerCountsAndStopFunctionRunsOnlyForARunningTimer) {
    static int stops;
    // A static is initialised just once per process, so it is set again here in case the test is
    // repeated.
    stops = 0;
    int r = run_main([] {
        static k_timer t;
        k_timer_init(&t, nullptr, [](k_timer*) { ++stops; });
        k_timer_start(&t, K_TICKS(100), K_TICKS(10));
        k_sleep(K_TICKS(135));  // expiries at 100, 110, 120, 130
        uint32_t s1 = k_timer_status_get(&t);
        uint32_t s2 = k_timer_status_get(&t);  // read resets
        // Nothing since the sleep has read the uptime clock, so the tick is still 135 and 140 -
        // 135 = 5 remain.
        k_ticks_t left = k_timer_remaining_ticks(&t);
        k_timer_stop(&t);
        k_timer_stop(&t);  // not running: no stop function
        k_timer_start(&t, K_TICKS(5), K_NO_WAIT);  // one-shot
        k_sleep(K_TICKS(50));
        uint32_t s3 = k_timer_status_get(&t);
        bool running = k_timer_remaining_ticks(&t) != 0;
        // Packs 4, 0, 5 and 1 into 40051. A one-shot timer still running would add 1000000 and
        // spoil the match.
        return static_cast<int>(s1 * 10000 + s2 * 1000 + left * 10 + s3) + (running ? 1000000 : 0);
    });
    EXPECT_EQ(r, 4 * 10000 + 0 * 1000 + 5 * 10 + 1);  // next expiry at 140, 5 ticks after 135
    // The first stop call ends a running timer and counts. The second finds it stopped, and the
    // one-shot runs out by itself, so neither adds to the count.
    EXPECT_EQ(stops, 1);
}

TEST_F(Kernel, TimerStatusSyncWaitsForTheNextExpiry) {
    int r = run_main([] {
        static k_timer t;
        k_timer_init(&t, nullptr, nullptr);
        k_timer_start(&t, K_TICKS(300), K_NO_WAIT);
        // Sleeps until the timer expires and returns the number of expiries, here 1, without the
        // thread reading the clock.
        uint32_t s = k_timer_status_sync(&t);
        return static_cast<int>(s * 100000 + k_uptime_ticks());
    });
    EXPECT_EQ(r, 100000 + 301);
}

// Timeouts end at exactly their tick: the read after waking sees deadline + 1.
TEST_F(Kernel, TimeoutsExpireAtTheRightVirtualTick) {
    struct Case {
        const char* what;
        k_timeout_t timeout;
        int64_t ticks;
    };
    static const Case cases[] = {
        {"K_TICKS(100)", K_TICKS(100), 100},
        {"K_MSEC(10)", K_MSEC(10), 328},       // 327.68 rounded up
        {"K_MSEC(1)", K_MSEC(1), 33},          // 32.768 rounded up
        {"K_USEC(100)", K_USEC(100), 4},       // 3.2768 rounded up
        {"K_SECONDS(2)", K_SECONDS(2), 65536},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        // A fresh kernel for every case lets the static objects be initialised and run_main be
        // called again.
        sim::kernel_reset_for_tests();
        static k_timeout_t timeout;
        // The firmware body captures nothing, so the timeout reaches it through a static.
        timeout = tc.timeout;
        static int64_t d_sleep, d_sem, d_msgq, d_event, d_mutex;
        run_main([] {
            static k_sem sem;
            k_sem_init(&sem, 0, 1);
            static char buf[4];
            static k_msgq q;
            k_msgq_init(&q, buf, 4, 1);
            static k_event ev;
            k_event_init(&ev);
            // The read that sets t0 already contains its own tick, so the wait starts at t0. A 10
            // ms wait ends at t0 + 328 and the closing read gives a difference of 329. The other
            // four waits are measured the same way.
            int64_t t0 = k_uptime_ticks();
            k_sleep(timeout);
            d_sleep = k_uptime_ticks() - t0;
            t0 = k_uptime_ticks();
            // The semaphore starts at zero and is never given, so the take can end only by timing
            // out. The queue and the event below are left empty for the same reason.
            EXPECT_EQ(k_sem_take(&sem, timeout), -EAGAIN);
            d_sem = k_uptime_ticks() - t0;
            int v;
            t0 = k_uptime_ticks();
            EXPECT_EQ(k_msgq_get(&q, &v, timeout), -EAGAIN);
            d_msgq = k_uptime_ticks() - t0;
            t0 = k_uptime_ticks();
            EXPECT_EQ(k_event_wait(&ev, 1, false, timeout), 0u);
            d_event = k_uptime_ticks() - t0;
            // A mutex held by another thread.
            static k_mutex m;
            k_mutex_init(&m);
            static k_thread holder;
            static k_sem held, done;
            k_sem_init(&held, 0, 1);
            k_sem_init(&done, 0, 1);
            k_thread_create(&holder, nullptr, 0, [](void*, void*, void*) {
                k_mutex_lock(&m, K_FOREVER);
                k_sem_give(&held);
                k_sem_take(&done, K_FOREVER);
                k_mutex_unlock(&m);
            }, nullptr, nullptr, nullptr, 5, 0, K_NO_WAIT);
            // Waits until the holder owns the mutex; otherwise the timed lock could succeed at
            // once. The handshake comes before t0, so it is not measured.
            k_sem_take(&held, K_FOREVER);
            t0 = k_uptime_ticks();
            EXPECT_EQ(k_mutex_lock(&m, timeout), -EAGAIN);
            d_mutex = k_uptime_ticks() - t0;
            k_sem_give(&done);
            // The holder must have ended before the next case creates a thread in the same static
            // object.
            k_thread_join(&holder, K_FOREVER);
            return 0;
        });
        EXPECT_EQ(d_sleep, tc.ticks + 1);
        EXPECT_EQ(d_sem, tc.ticks + 1);
        EXPECT_EQ(d_msgq, tc.ticks + 1);
        EXPECT_EQ(d_event, tc.ticks + 1);
        EXPECT_EQ(d_mutex, tc.ticks + 1);
    }
}

TEST_F(Kernel, AbsoluteTimeoutsAndTimepoints) {
    static int64_t woke_abs, past_abs_delta, tp_calc, tp_left, tp_after;
    static int cmp_lt, cmp_eq, cmp_gt, past_rc;
    static bool forever_ok, nowait_ok, expired_after, expired_before;
    run_main([] {
        k_sleep(K_TIMEOUT_ABS_TICKS(5000));
        woke_abs = k_uptime_ticks();
        static k_sem sem;
        k_sem_init(&sem, 0, 1);
        int64_t t0 = k_uptime_ticks();
        past_rc = k_sem_take(&sem, K_TIMEOUT_ABS_TICKS(100));  // long gone
        past_abs_delta = k_uptime_ticks() - t0;

        int64_t now = k_uptime_ticks();
        k_timepoint_t tp = sys_timepoint_calc(K_MSEC(10));
        tp_calc = static_cast<int64_t>(tp.tick) - now;
        tp_left = sys_timepoint_timeout(tp).ticks;
        expired_before = sys_timepoint_expired(tp);
        // Converting the timepoint back reads the clock and subtracts that reading, and the sleep
        // starts from the same tick, so it ends exactly on the point.
        k_sleep(sys_timepoint_timeout(tp));
        tp_after = k_uptime_ticks() - static_cast<int64_t>(tp.tick);
        expired_after = sys_timepoint_expired(tp);

        k_timepoint_t forever = sys_timepoint_calc(K_FOREVER);
        k_timepoint_t nowait = sys_timepoint_calc(K_NO_WAIT);
        // Forever is stored as the largest tick value, which is why it compares as later than any
        // finite point.
        forever_ok = K_TIMEOUT_EQ(sys_timepoint_timeout(forever), K_FOREVER) && forever.tick == UINT64_MAX;
        nowait_ok = K_TIMEOUT_EQ(sys_timepoint_timeout(nowait), K_NO_WAIT) && sys_timepoint_expired(nowait);
        k_timepoint_t abs = sys_timepoint_calc(K_TIMEOUT_ABS_TICKS(123456));
        cmp_lt = sys_timepoint_cmp(tp, abs);
        cmp_eq = sys_timepoint_cmp(abs, abs);
        // The comparison gives -1, 0 or 1 for earlier, equal or later.
        cmp_gt = sys_timepoint_cmp(forever, abs);
        EXPECT_EQ(abs.tick, 123456u);
        return 0;
    });
    EXPECT_EQ(woke_abs, 5001);
    EXPECT_EQ(past_rc, -EAGAIN);
    EXPECT_EQ(past_abs_delta, 1);  // no waiting at all
    EXPECT_EQ(tp_calc, 328 + 1);   // the calc's own read comes after `now`
    EXPECT_EQ(tp_left, 328 - 1);   // ...and the timeout's read one later
    EXPECT_FALSE(expired_before);
    EXPECT_EQ(tp_after, 1);        // woken exactly at the point; this read adds one
    EXPECT_TRUE(expired_after);
    EXPECT_TRUE(forever_ok);
    EXPECT_TRUE(nowait_ok);
    EXPECT_EQ(cmp_lt, -1);
    EXPECT_EQ(cmp_eq, 0);
    EXPECT_EQ(cmp_gt, 1);
}

namespace {

// Three firmware threads, a timer interrupt feeding a queue, sleeps on odd ticks and
// work on the system queue; everything is logged with its tick.
Trace* g_trace;
k_msgq g_q;
char g_qbuf[8 * sizeof(int)];
k_timer g_feed;
k_work g_work;
int g_fed;

void feed(k_timer*) {
    int v = g_fed++;
    // An interrupt cannot wait for room, so a full queue shows up as an error code in the trace.
    int rc = k_msgq_put(&g_q, &v, K_NO_WAIT);
    // Logs through sim::clock_ticks, which reads the clock without adding a tick, unlike the
    // uptime call the threads use.
    g_trace->add(sim::clock_ticks(), "isr put " + std::to_string(v) + " rc " + std::to_string(rc));
}

void work_fn(k_work*) { g_trace->add(static_cast<uint64_t>(k_uptime_ticks()), "work"); }

int deterministic_scenario() {
    // The counter restarts so that both runs feed the same values; otherwise the second trace
    // would carry on from the first.
    g_fed = 0;
    k_msgq_init(&g_q, g_qbuf, sizeof(int), 8);
    k_work_init(&g_work, work_fn);
    k_timer_init(&g_feed, feed, nullptr);
    k_timer_start(&g_feed, K_TICKS(100), K_TICKS(100));  // even ticks
    static k_thread consumer, sleeper;
    k_thread_create(&consumer, nullptr, 0, [](void*, void*, void*) {
        for (int i = 0; i < 40; ++i) {
            int v = -1;
            // 5 ms rounds up to 164 ticks, longer than the 100-tick feed period, so the wait
            // normally ends with a value.
            int rc = k_msgq_get(&g_q, &v, K_MSEC(5));
            g_trace->add(static_cast<uint64_t>(k_uptime_ticks()), "got " + std::to_string(v) + " rc " + std::to_string(rc));
        }
    }, nullptr, nullptr, nullptr, 3, 0, K_NO_WAIT);
    k_thread_create(&sleeper, nullptr, 0, [](void*, void*, void*) {
        for (int k = 1; k <= 30; ++k) {
            k_sleep(K_TIMEOUT_ABS_TICKS(60 * k + 31));  // odd ticks, never a feed tick
            g_trace->add(static_cast<uint64_t>(k_uptime_ticks()), "sleeper " + std::to_string(k));
            // Submits at k = 5, 10, 15, 20, 25 and 30, so the system work queue joins in six
            // times.
            if (k % 5 == 0) k_work_submit(&g_work);
        }
    }, nullptr, nullptr, nullptr, 4, 0, K_NO_WAIT);
    // Both threads must end before the next run reuses their static objects.
    k_thread_join(&consumer, K_FOREVER);
    k_thread_join(&sleeper, K_FOREVER);
    k_timer_stop(&g_feed);
    k_sleep(K_MSEC(1));  // lets the last work item run
    g_trace->add(static_cast<uint64_t>(k_uptime_ticks()), "end");
    return 0;
}

}  // namespace

TEST_F(Kernel, TheVirtualClockTraceIsTheSameOnEveryRun) {
    Trace first, second;
    g_trace = &first;
    run_main(deterministic_scenario);
    // The second run has to start from the same tick and kernel state, or the logged ticks would
    // differ.
    sim::kernel_reset_for_tests();
    g_trace = &second;
    run_main(deterministic_scenario);
    // Guards against two equal but nearly empty traces. The gets, sleeper lines, work items and
    // end line make 77 entries, and the timer's puts add about 40.
    ASSERT_GT(first.events.size(), 100u);
    // Compares ticks as well as texts, so a change in either timing or order fails.
    EXPECT_EQ(first.events, second.events);
    EXPECT_EQ(first.events.back().second, "end");
}

// --- The bench's hold on the clock -------------------------------------------------

TEST_F(Kernel, AdvanceHoldsTheClockAtItsHorizonUntilReleased) {
    g_ticks = 0;
    static std::atomic<bool> bench_ok{false};
    static std::atomic<uint64_t> held_at{0}, after_wait{0}, ticks_at_hold{0};
    std::string err;
    ASSERT_TRUE(sim::clock_advance(0, &err)) << err;  // held at 0 until the bench moves it
    int r = run_main([] {
        static k_timer tick;
        k_timer_init(&tick, count_tick, nullptr);
        k_timer_start(&tick, K_TICKS(32), K_TICKS(32));
        // The bench, outside the firmware.
        std::thread bench([] {
            std::string err;
            // Moves the horizon 100 ms on and returns when the clock has reached it: 3276.8 ticks,
            // rounded up to 3277.
            bench_ok = sim::clock_advance(100, &err);  // 3277 ticks
            held_at = sim::clock_ticks();
            // The count is taken while the clock is held, so it shows which expiries had run when
            // the advance returned: 3277 / 32 = 102.
            ticks_at_hold = static_cast<uint64_t>(g_ticks.load());
            // Idle firmware with deadlines ahead: the clock must not move on its own.
            for (int i = 0; i < 200; ++i) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            after_wait = sim::clock_ticks();
            sim::clock_release();
        });
        // The main thread has to go on to its sleep while the bench works, so it does not join.
        // Releasing the clock is the bench's last step, and the sleep cannot end before it.
        bench.detach();
        k_sleep(K_SECONDS(1));  // ends only once the bench lets the clock go
        k_timer_stop(&tick);
        return static_cast<int>(k_uptime_ticks());
    });
    EXPECT_TRUE(bench_ok.load());
    EXPECT_EQ(held_at.load(), 3277u);
    EXPECT_EQ(ticks_at_hold.load(), 3277u / 32);  // every expiry up to the horizon, in time
    EXPECT_EQ(after_wait.load(), 3277u);
    // The hold adds no virtual time: the sleep still ends at tick 32768, and the final read adds
    // one.
    EXPECT_EQ(r, 32768 + 1);
    EXPECT_EQ(g_ticks.load(), 1024);
}

TEST_F(Kernel, AdvanceReturnsWhenABusyFirmwareReadsTheClockUpToTheHorizon) {
    static std::atomic<bool> stop{false}, ok{false};
    static std::atomic<uint64_t> at{0};
    stop = false;
    std::string err;
    ASSERT_TRUE(sim::clock_advance(0, &err)) << err;
    run_main([] {
        std::thread bench([] {
            std::string err;
            ok = sim::clock_advance(10, &err);
            // The tick is recorded before the release, because afterwards further clock reads
            // could move it on.
            at = sim::clock_ticks();
            stop = true;
            sim::clock_release();
        });
        while (!stop) (void)k_uptime_ticks();
        bench.join();  // host-level wait: the firmware counts as running meanwhile
        return 0;
    });
    EXPECT_TRUE(ok.load());
    // 10 ms are 327.68 ticks, rounded up to 328. The firmware never sleeps while it spins, so its
    // own reads carry the clock there.
    EXPECT_EQ(at.load(), 328u);
}

TEST_F(Kernel, AdvanceWithNothingRunningJumpsAndTwoAdvancesAddUp) {
    std::string err;
    ASSERT_TRUE(sim::clock_advance(1000, &err)) << err;
    EXPECT_EQ(sim::clock_ticks(), 32768u);
    ASSERT_TRUE(sim::clock_advance(500, &err)) << err;
    // The second advance counts from the first one's horizon: 1000 ms are 32768 ticks and 500 ms
    // add 16384.
    EXPECT_EQ(sim::clock_ticks(), 32768u + 16384u);
    EXPECT_EQ(sim::clock_ms(), 1500u);
    // Lifts the hold that the advances left on the clock.
    sim::clock_release();
}

TEST_F(Kernel, AdvanceIsRefusedOnTheRealClock) {
    sim::clock_configure(sim::ClockMode::Real);
    std::string err;
    // Real time cannot be held or jumped, so the call returns false and explains why in the
    // string.
    EXPECT_FALSE(sim::clock_advance(10, &err));
    EXPECT_FALSE(err.empty());
}

TEST_F(Kernel, RealClockFollowsTheWallClockAndFiresTimers) {
    sim::clock_configure(sim::ClockMode::Real);
    g_ticks = 0;
    int r = run_main([] {
        static k_timer tick;
        k_timer_init(&tick, count_tick, nullptr);
        k_timer_start(&tick, K_MSEC(1), K_MSEC(1));
        int64_t t0 = k_uptime_get();
        k_sleep(K_MSEC(30));
        int64_t slept = k_uptime_get() - t0;
        k_timer_stop(&tick);
        return static_cast<int>(slept);
    });
    // Checks a lower limit only, since a busy host can stretch the sleep but must not shorten it.
    EXPECT_GE(r, 30);
    EXPECT_GE(g_ticks.load(), 20);  // loose: a loaded host may be late, never early
}

TEST_F(Kernel, OutsideInterruptWakesAnIdleBoardWithNoDeadline) {
    static k_event ev;
    k_event_init(&ev);
    static std::atomic<bool> started{false};
    started = false;
    int r = run_main([] {
        std::thread outside([] {
            while (!started) std::this_thread::yield();
            // The pause makes it likely that the main thread is already asleep on the event when
            // the post arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Marks this host thread as running an interrupt until the scope ends, so the post
            // counts as one from outside the firmware.
            sim::IsrScope isr;
            k_event_post(&ev, 4);
        });
        outside.detach();
        started = true;
        uint32_t got = k_event_wait(&ev, 4, false, K_FOREVER);
        // Packs the event bits and the tick: 4 and a first read of 1 give 4001. A clock that had
        // run on while idle would raise the last three digits.
        return static_cast<int>(got * 1000 + k_uptime_ticks());
    });
    EXPECT_EQ(r / 1000, 4);
    EXPECT_LT(r % 1000, 10);  // no deadline: the clock did not run off meanwhile
}

TEST_F(Kernel, ManyDeadlinesAtOneTickFireInBatchesThatLetWokenThreadsIn) {
    constexpr int kTimers = 3000;
    // The vector gets its full size at once, so no timer moves in memory after it has been
    // started.
    static std::vector<k_timer> timers(kTimers);
    static std::atomic<int> count{0};
    static int at_wake;
    count = 0;
    run_main([] {
        static k_sem never;
        k_sem_init(&never, 0, 1);
        static k_thread waiter;
        k_thread_create(&waiter, nullptr, 0, [](void*, void*, void*) {
            k_sem_take(&never, K_TIMEOUT_ABS_TICKS(100));  // first in line at tick 100
            // Records how many timers had fired when the waiter actually got to run.
            at_wake = count.load();
        }, nullptr, nullptr, nullptr, 5, 0, K_NO_WAIT);
        k_sleep(K_TICKS(10));  // the waiter's deadline goes in before the timers'
        for (k_timer& t : timers) {
            k_timer_init(&t, [](k_timer*) { ++count; }, nullptr);
            k_timer_start(&t, K_TIMEOUT_ABS_TICKS(100), K_NO_WAIT);
        }
        k_thread_join(&waiter, K_FOREVER);
        // The waiter can end while timers due at tick 100 are still pending, so the main thread
        // sleeps past that tick before the total is checked.
        k_sleep(K_TICKS(10));
        return 0;
    });
    EXPECT_GT(at_wake, 0);
    EXPECT_LT(at_wake, kTimers);  // it ran before the whole pile was through
    EXPECT_EQ(count.load(), kTimers);
}
