// Mutexes, semaphores, events, message queues, slabs, poll signals, work queues.
#include "fixture.h"

#include <atomic>
#include <thread>
#include <vector>

#include <sim/irq.h>

using namespace kt;

namespace {

// Exercises the kernel's blocking objects under the virtual clock, with the test body running as
// the firmware main thread through run_main. Helper threads get priority 5 and no stack of their
// own, and start at once. Their entries are plain function pointers that cannot capture, so
// results come back through statics, which are checked after run_main returns. Short sleeps in the
// main thread let a helper reach its blocking call before the next step, and most helpers are
// joined before their results are used. Interrupts come from timer callbacks or from a host thread
// holding an IsrScope.
void spawn(k_thread* t, k_thread_entry_t fn, void* arg = nullptr) {
    k_thread_create(t, nullptr, 0, fn, arg, nullptr, nullptr, 5, 0, K_NO_WAIT);
}

}  // namespace

TEST_F(Kernel, MutexIsRecursiveForItsOwnerOnly) {
    static k_mutex m;
    static std::atomic<int> other_state{0};
    static int busy_rc, perm_rc, owner_after_first_unlock;
    static int64_t got_at, released_at;
    // Statics outlive the test body, so a repeated run in the same process would otherwise start
    // from the old state.
    other_state = 0;
    int r = run_main([] {
        k_mutex_init(&m);
        EXPECT_EQ(k_mutex_unlock(&m), -EINVAL);  // not locked
        EXPECT_EQ(k_mutex_lock(&m, K_FOREVER), 0);
        EXPECT_EQ(k_mutex_lock(&m, K_NO_WAIT), 0);  // the owner again
        static k_thread other;
        spawn(&other, [](void*, void*, void*) {
            // The lock depth is 2 here: a no-wait attempt by another thread gives -EBUSY, and an
            // unlock by a thread that is not the owner gives -EPERM without lowering the depth.
            busy_rc = k_mutex_lock(&m, K_NO_WAIT);
            perm_rc = k_mutex_unlock(&m);
            other_state = 1;
            k_mutex_lock(&m, K_FOREVER);
            got_at = k_uptime_ticks();
            other_state = 2;
            k_mutex_unlock(&m);
        });
        while (other_state.load() == 0) k_sleep(K_TICKS(1));
        // Lets the other thread get past setting other_state to 1 and block in its K_FOREVER lock,
        // so the first unlock really has a waiter it could wrongly wake.
        k_sleep(K_MSEC(10));
        EXPECT_EQ(k_mutex_unlock(&m), 0);  // one level left
        k_sleep(K_MSEC(10));
        owner_after_first_unlock = other_state.load();
        // Read before the final unlock, as the waiter takes its own time on waking: released at
        // tick 500, it is expected to read 501.
        released_at = k_uptime_ticks();
        EXPECT_EQ(k_mutex_unlock(&m), 0);
        k_thread_join(&other, K_FOREVER);
        return other_state.load();
    });
    EXPECT_EQ(busy_rc, -EBUSY);
    EXPECT_EQ(perm_rc, -EPERM);
    EXPECT_EQ(owner_after_first_unlock, 1);  // still blocked after the first unlock
    EXPECT_EQ(r, 2);
    EXPECT_EQ(got_at, released_at + 1);  // handed over at the full release
}

TEST_F(Kernel, MutexLockFromAnInterruptDoesNotWait) {
    static k_mutex m;
    static int isr_rc;
    run_main([] {
        k_mutex_init(&m);
        k_mutex_lock(&m, K_FOREVER);
        // A host thread inside an IsrScope plays the interrupt. Despite K_FOREVER the lock must
        // return -EBUSY: main keeps the mutex until after the join, so a real wait would hang the
        // test.
        std::thread irq([] {
            sim::IsrScope isr;
            isr_rc = k_mutex_lock(&m, K_FOREVER);
        });
        irq.join();
        k_mutex_unlock(&m);
        return 0;
    });
    EXPECT_EQ(isr_rc, -EBUSY);
}

TEST_F(Kernel, SemaphoreRespectsItsLimitAndWakesWaitersInOrder) {
    static std::vector<int> order;
    order.clear();
    run_main([] {
        static k_sem s;
        // The arguments are initial count, then limit. A count of 2 above a limit of 1 is refused,
        // and so is a limit of 0.
        EXPECT_EQ(k_sem_init(&s, 2, 1), -EINVAL);
        EXPECT_EQ(k_sem_init(&s, 0, 0), -EINVAL);
        EXPECT_EQ(k_sem_init(&s, 1, 3), 0);
        // Starting from 1, five gives would reach 6, but the count stops at the limit of 3 and the
        // surplus is dropped.
        for (int i = 0; i < 5; ++i) k_sem_give(&s);
        EXPECT_EQ(k_sem_count_get(&s), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(k_sem_take(&s, K_NO_WAIT), 0);
        EXPECT_EQ(k_sem_take(&s, K_NO_WAIT), -EBUSY);
        static k_thread a, b;
        static int ids[2] = {1, 2};
        spawn(&a, [](void* id, void*, void*) {
            if (k_sem_take(&s, K_FOREVER) == 0) order.push_back(*static_cast<int*>(id));
        }, &ids[0]);
        // Puts the first thread in the wait queue before the second exists; without the pause the
        // expected order 1, 2 would rest on start-up timing.
        k_sleep(K_TICKS(5));
        spawn(&b, [](void* id, void*, void*) {
            if (k_sem_take(&s, K_FOREVER) == 0) order.push_back(*static_cast<int*>(id));
        }, &ids[1]);
        k_sleep(K_TICKS(5));
        // One give at a time, with a pause between, so the first woken thread has recorded its id
        // before the second can run.
        k_sem_give(&s);
        k_sleep(K_TICKS(5));
        k_sem_give(&s);
        k_thread_join(&a, K_FOREVER);
        k_thread_join(&b, K_FOREVER);
        EXPECT_EQ(k_sem_count_get(&s), 0u);
        // A reset ends waits with -EAGAIN.
        static int reset_rc = 0;
        // The record of the first thread can be used again because that thread has been joined.
        spawn(&a, [](void*, void*, void*) { reset_rc = k_sem_take(&s, K_FOREVER); });
        k_sleep(K_TICKS(5));
        k_sem_reset(&s);
        k_thread_join(&a, K_FOREVER);
        EXPECT_EQ(reset_rc, -EAGAIN);
        return 0;
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(Kernel, EventWaitWithResetForgetsEarlierEvents) {
    static uint32_t kept, cleared, woke_with, all_partial, all_full, prev;
    static int64_t woke_at;
    run_main([] {
        static k_event ev;
        k_event_init(&ev);
        k_event_post(&ev, 1);
        // Without reset the wait leaves the event set, so bit 1 is still there for the following
        // call to clear.
        kept = k_event_wait(&ev, 1, false, K_NO_WAIT);  // still there
        cleared = k_event_wait(&ev, 1, true, K_NO_WAIT);  // reset first: nothing left
        // Posted from a timer interrupt while waiting with reset.
        static k_timer t;
        k_timer_init(&t, [](k_timer*) { k_event_set(&ev, 3); }, nullptr);
        // Sets the awaited bit beforehand. If the wait did not clear it first, it would return at
        // once rather than after the 200 ticks of the timer.
        k_event_post(&ev, 1);
        int64_t t0 = k_uptime_ticks();
        k_timer_start(&t, K_TICKS(200), K_NO_WAIT);
        // The timer sets 3, that is bits 1 and 2, but the result is masked with the awaited bits:
        // 3 & 1 = 1.
        woke_with = k_event_wait(&ev, 1, true, K_FOREVER);
        woke_at = k_uptime_ticks() - t0;
        // Returns the value from before the clear, 3, and leaves bit 2 set for the wait-for-all
        // calls.
        prev = k_event_clear(&ev, 1);
        // The mask 6 needs bits 2 and 4. With just bit 2 set, the wait runs out after 10 ticks and
        // gives 0, not the partial match.
        all_partial = k_event_wait_all(&ev, 6, false, K_TICKS(10));
        // A post adds to the bits already there, 2 | 4 = 6, where k_event_set would have replaced
        // them.
        k_event_post(&ev, 4);
        all_full = k_event_wait_all(&ev, 6, false, K_NO_WAIT);
        return 0;
    });
    EXPECT_EQ(kept, 1u);
    EXPECT_EQ(cleared, 0u);
    EXPECT_EQ(woke_with, 1u);  // only the awaited bits
    EXPECT_EQ(woke_at, 200 + 1);
    EXPECT_EQ(prev, 3u);
    EXPECT_EQ(all_partial, 0u);
    EXPECT_EQ(all_full, 6u);
}

namespace {

// The queue and its counters are at file scope because isr_put, a plain timer callback, has to
// reach them. Two tests share them, so each initialises the queue and clears the counters before
// starting its timer.
k_msgq g_q;
char g_buf[4 * sizeof(uint32_t)];
std::vector<int> g_put_rc;
uint32_t g_next;

// Runs in interrupt context, where it must not wait, hence K_NO_WAIT. The number advances even
// when the put is refused, so a lost message would show up as a gap in what the reader gets.
void isr_put(k_timer*) {
    EXPECT_TRUE(k_is_in_isr());
    uint32_t v = g_next++;
    g_put_rc.push_back(k_msgq_put(&g_q, &v, K_NO_WAIT));
}

}  // namespace

TEST_F(Kernel, MessageQueueFedFromATimerInterrupt) {
    static std::vector<uint32_t> got;
    static std::vector<int64_t> at;
    got.clear();
    at.clear();
    g_put_rc.clear();
    g_next = 0;
    run_main([] {
        k_msgq_init(&g_q, g_buf, sizeof(uint32_t), 4);
        static k_timer t;
        k_timer_init(&t, isr_put, nullptr);
        k_timer_start(&t, K_TICKS(100), K_TICKS(100));
        for (int i = 0; i < 10; ++i) {
            uint32_t v;
            // Ten gets must yield ten messages, so none may time out; the timeout has to be longer
            // than the 100-tick timer period.
            if (k_msgq_get(&g_q, &v, K_MSEC(50)) == 0) {
                got.push_back(v);
                at.push_back(k_uptime_ticks());
            }
        }
        k_timer_stop(&t);
        return 0;
    });
    ASSERT_EQ(got.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i], i);
        // Times are measured against absolute ticks, so lateness cannot build up: the first
        // message is read at 101 and the tenth at 1001.
        EXPECT_EQ(at[i], 100 * (i + 1) + 1);  // handed straight to the waiting reader
    }
    for (int rc : g_put_rc) EXPECT_EQ(rc, 0);
}

TEST_F(Kernel, MessageQueueFullAndEmptyCodes) {
    static int empty_nowait, empty_timeout, peek_rc, purge_rc;
    static uint32_t used_after_fill, free_after_fill, first;
    g_put_rc.clear();
    g_next = 0;
    run_main([] {
        k_msgq_init(&g_q, g_buf, sizeof(uint32_t), 4);
        uint32_t v;
        // The two empty cases differ: without waiting the code is -ENOMSG, after a wait that ran
        // out it is -EAGAIN.
        empty_nowait = k_msgq_get(&g_q, &v, K_NO_WAIT);
        empty_timeout = k_msgq_get(&g_q, &v, K_TICKS(10));
        static k_timer t;
        k_timer_init(&t, isr_put, nullptr);
        k_timer_start(&t, K_TICKS(10), K_TICKS(10));
        // Expiries fall at 10, 20 and so on up to 60. Values 0 to 3 fill the queue, and 4 and 5
        // are refused with -ENOMSG.
        k_sleep(K_TICKS(65));  // six interrupts into four slots
        k_timer_stop(&t);
        used_after_fill = k_msgq_num_used_get(&g_q);
        free_after_fill = k_msgq_num_free_get(&g_q);
        // A peek copies the oldest message but leaves it queued, which is why the later get still
        // returns 0.
        peek_rc = k_msgq_peek(&g_q, &first);
        // A blocked writer is released by a reader, then one by a purge.
        static k_thread w;
        static int w_rc[2];
        // The queue is full, so the put of 100 blocks until main reads one message. That refills
        // the fourth slot, and the put of 101 blocks in turn until the purge ends it with -ENOMSG.
        k_thread_create(&w, nullptr, 0, [](void*, void*, void*) {
            uint32_t a = 100, b = 101;
            w_rc[0] = k_msgq_put(&g_q, &a, K_FOREVER);
            w_rc[1] = k_msgq_put(&g_q, &b, K_FOREVER);
        }, nullptr, nullptr, nullptr, 5, 0, K_NO_WAIT);
        k_sleep(K_TICKS(5));
        EXPECT_EQ(k_msgq_get(&g_q, &v, K_NO_WAIT), 0);
        EXPECT_EQ(v, 0u);
        // Gives the writer time to return from its first put and block in the second, so that the
        // purge finds it waiting.
        k_sleep(K_TICKS(5));
        k_msgq_purge(&g_q);
        k_thread_join(&w, K_FOREVER);
        purge_rc = w_rc[1];
        EXPECT_EQ(w_rc[0], 0);
        // Zero shows that the purge discarded the stored messages and that the writer's 101 was
        // not slipped in afterwards.
        EXPECT_EQ(k_msgq_num_used_get(&g_q), 0u);
        return 0;
    });
    EXPECT_EQ(empty_nowait, -ENOMSG);
    EXPECT_EQ(empty_timeout, -EAGAIN);
    EXPECT_EQ(g_put_rc, (std::vector<int>{0, 0, 0, 0, -ENOMSG, -ENOMSG}));
    EXPECT_EQ(used_after_fill, 4u);
    EXPECT_EQ(free_after_fill, 0u);
    EXPECT_EQ(peek_rc, 0);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(purge_rc, -ENOMSG);
}

TEST_F(Kernel, MemorySlabHandsOutEveryBlockOnceAndWaitsForAFree) {
    static int rc_full, rc_waiter, rc_bad_init;
    static void* handed;
    static void* freed;
    run_main([] {
        alignas(8) static char buf[4 * 16];
        static k_mem_slab slab;
        // The buffer and count are usable, so the block size of 6, not a multiple of the pointer
        // size, is what gets refused.
        rc_bad_init = k_mem_slab_init(&slab, buf, 6, 4);
        EXPECT_EQ(k_mem_slab_init(&slab, buf, 16, 4), 0);
        void* blocks[4];
        for (auto& b : blocks) EXPECT_EQ(k_mem_slab_alloc(&slab, &b, K_NO_WAIT), 0);
        for (int i = 0; i < 4; ++i) {
            EXPECT_GE(static_cast<char*>(blocks[i]), buf);
            EXPECT_LT(static_cast<char*>(blocks[i]), buf + sizeof buf);
            // Comparing with the earlier blocks covers each pair once, so a block handed out twice
            // would be caught.
            for (int j = 0; j < i; ++j) EXPECT_NE(blocks[i], blocks[j]);
        }
        void* extra;
        rc_full = k_mem_slab_alloc(&slab, &extra, K_NO_WAIT);
        static k_thread w;
        k_thread_create(&w, nullptr, 0, [](void*, void*, void*) {
            rc_waiter = k_mem_slab_alloc(&slab, &handed, K_FOREVER);
        }, nullptr, nullptr, nullptr, 5, 0, K_NO_WAIT);
        k_sleep(K_TICKS(5));
        int not_ours;
        // The address lies on the main thread's stack, outside buf. Accepting it would lower the
        // used count or give the waiter foreign memory.
        k_mem_slab_free(&slab, &not_ours);  // refused, changes nothing
        EXPECT_EQ(k_mem_slab_num_used_get(&slab), 4u);
        freed = blocks[2];
        k_mem_slab_free(&slab, blocks[2]);
        k_thread_join(&w, K_FOREVER);
        // The freed block goes straight to the waiting thread, so the count stays at 4 and the
        // waiter receives the very address of blocks[2].
        EXPECT_EQ(k_mem_slab_num_used_get(&slab), 4u);
        EXPECT_EQ(k_mem_slab_num_free_get(&slab), 0u);
        return 0;
    });
    EXPECT_EQ(rc_bad_init, -EINVAL);
    EXPECT_EQ(rc_full, -ENOMEM);
    EXPECT_EQ(rc_waiter, 0);
    EXPECT_EQ(handed, freed);
}

// Runs on the host's test thread without run_main, as none of these signal calls has to wait.
TEST_F(Kernel, PollSignalRaiseCheckReset) {
    k_poll_signal sig;
    k_poll_signal_init(&sig);
    // Starts at 9, a value the check does not report, so the zero below shows that the check wrote
    // to it.
    unsigned int signaled = 9;
    int result = 9;
    k_poll_signal_check(&sig, &signaled, &result);
    EXPECT_EQ(signaled, 0u);
    EXPECT_EQ(k_poll_signal_raise(&sig, -5), 0);
    k_poll_signal_check(&sig, &signaled, &result);
    EXPECT_EQ(signaled, 1u);
    EXPECT_EQ(result, -5);
    k_poll_signal_reset(&sig);
    k_poll_signal_check(&sig, &signaled, &result);
    EXPECT_EQ(signaled, 0u);
}

TEST_F(Kernel, WorkQueueRunsSubmittedWorkInOrderOnItsOwnThread) {
    static std::vector<int> ran;
    static k_tid_t main_tid, work_tid;
    static int first_rc, second_rc, isr_rc, dropped_runs;
    ran.clear();
    dropped_runs = 0;
    run_main([] {
        main_tid = k_current_get();
        static k_work a, b, from_isr;
        k_work_init(&a, [](k_work*) {
            work_tid = k_current_get();
            ran.push_back(1);
        });
        k_work_init(&b, [](k_work*) { ran.push_back(2); });
        k_work_init(&from_isr, [](k_work*) { ran.push_back(3); });
        k_sched_lock();  // keep the queue from starting before both are in
        first_rc = k_work_submit(&a);
        // The item is still pending under the scheduler lock, so this gives 0 and adds no second
        // entry; ran holds a single 1.
        second_rc = k_work_submit(&a);  // already queued: runs once
        k_work_submit(&b);
        k_sched_unlock();
        static k_timer t;
        k_timer_init(&t, [](k_timer*) { isr_rc = k_work_submit(&from_isr); }, nullptr);
        k_timer_start(&t, K_TICKS(50), K_NO_WAIT);
        // Long enough for the interrupt at 50 ticks and for the queue thread to run the item it
        // submitted.
        k_sleep(K_TICKS(100));
        // Delayed work: one runs at its time, a cancelled one never.
        static k_work_delayable later, dropped;
        static int64_t later_at;
        k_work_init_delayable(&later, [](k_work*) { later_at = k_uptime_ticks(); });
        k_work_init_delayable(&dropped, [](k_work*) { ++dropped_runs; });
        int64_t t0 = k_uptime_ticks();
        EXPECT_EQ(k_work_schedule(&later, K_TICKS(300)), 1);
        // Scheduling a pending item does not move its deadline: it still runs at 300 ticks, not at
        // 10.
        EXPECT_EQ(k_work_schedule(&later, K_TICKS(10)), 0);  // already scheduled
        EXPECT_TRUE(k_work_delayable_is_pending(&later));
        k_work_schedule(&dropped, K_TICKS(200));
        k_sleep(K_TICKS(100));
        // Cancelled about 100 ticks in, before its time of 200. The next sleep goes on to about
        // 500, past both deadlines, so a run of the dropped item would be counted.
        k_work_cancel_delayable(&dropped);
        k_sleep(K_TICKS(400));
        EXPECT_EQ(later_at - t0, 300 + 1);
        EXPECT_FALSE(k_work_delayable_is_pending(&later));
        return 0;
    });
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(first_rc, 1);
    EXPECT_EQ(second_rc, 0);
    EXPECT_EQ(isr_rc, 1);
    EXPECT_NE(work_tid, main_tid);
    EXPECT_EQ(dropped_runs, 0);
}
