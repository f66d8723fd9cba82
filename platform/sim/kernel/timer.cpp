// k_timer: expiries are deadlines; expiry functions run as interrupts.
#include "core.h"

#include <cstring>

using namespace sim::kernel;

namespace sim::kernel {

// Entered and left with mu held. It is dropped around the expiry function so that the function can
// call the k_timer API, which takes mu itself.
void timer_expire(Lock& lk, k_timer* timer) {
    Core& c = core();
    // The next period counts from this expiry, not from when it was handled, so a
    // late clock still gives one expiry per period overall.
    if (timer->period.ticks > 0) {
        // With a deadline of 100, a period of 10 and handling at 125, the next deadlines are 110,
        // 120 and 130. Re-arming before the callback also lets the callback stop the timer.
        add_deadline(c, &timer->timeout, timer->timeout.deadline + static_cast<uint64_t>(timer->period.ticks),
                     kTimerExpiry, timer);
    }
    // Raised before the waiters wake, so k_timer_status_sync finds the count when it resumes.
    ++timer->status;
    while (Waiter* w = wq_front(&timer->wait_q)) wake(c, w, 0);
    if (k_timer_expiry_t fn = timer->expiry_fn) {
        lk.unlock();
        fn(timer);
        lk.lock();
    }
}

}  // namespace sim::kernel

extern "C" {

void k_timer_init(struct k_timer* timer, k_timer_expiry_t expiry_fn, k_timer_stop_t stop_fn) {
    {
        Core& c = core();
        Lock lk(c.mu);
        // Has to precede the memset, which would wipe the links while the deadline list still
        // pointed here.
        remove_deadline(c, &timer->timeout);  // re-initialising a running timer
    }
    std::memset(timer, 0, sizeof *timer);
    timer->expiry_fn = expiry_fn;
    timer->stop_fn = stop_fn;
}

void k_timer_start(struct k_timer* timer, k_timeout_t duration, k_timeout_t period) {
    // Leaves the timer as it was, even if it is running.
    if (K_TIMEOUT_EQ(duration, K_FOREVER)) return;
    Core& c = core();
    Lock lk(c.mu);
    uint64_t deadline = 0;
    deadline_of(c, duration, &deadline);
    timer->period = period;
    timer->status = 0;
    add_deadline(c, &timer->timeout, deadline, kTimerExpiry, timer);
}

void k_timer_stop(struct k_timer* timer) {
    Core& c = core();
    k_timer_stop_t stop_fn;
    {
        Lock lk(c.mu);
        // A timer that is not running is left alone, and its stop function is not called.
        if (!timer->timeout.linked) return;
        remove_deadline(c, &timer->timeout);
        while (Waiter* w = wq_front(&timer->wait_q)) wake(c, w, 0);
        stop_fn = timer->stop_fn;
    }
    // Called without mu, from a copy taken under it, so it may use the timer API.
    if (stop_fn != nullptr) stop_fn(timer);
}

uint32_t k_timer_status_get(struct k_timer* timer) {
    Lock lk(core().mu);
    uint32_t s = timer->status;
    timer->status = 0;
    return s;
}

uint32_t k_timer_status_sync(struct k_timer* timer) {
    Lock lk(core().mu);
    // Sleeps only if nothing has expired since the last read and the timer is running. A stop also
    // wakes the waiter, which then returns 0.
    if (timer->status == 0 && timer->timeout.linked && may_block(K_FOREVER)) {
        Waiter w;
        block(lk, &timer->wait_q, w, K_FOREVER);
    }
    uint32_t s = timer->status;
    timer->status = 0;
    return s;
}

k_ticks_t k_timer_expires_ticks(const struct k_timer* timer) {
    // An absolute tick, or 0 when the timer is not running.
    Lock lk(core().mu);
    return timer->timeout.linked ? static_cast<k_ticks_t>(timer->timeout.deadline) : 0;
}

k_ticks_t k_timer_remaining_ticks(const struct k_timer* timer) {
    Core& c = core();
    Lock lk(c.mu);
    if (!timer->timeout.linked) return 0;
    uint64_t now = ticks_now(c);
    return timer->timeout.deadline > now ? static_cast<k_ticks_t>(timer->timeout.deadline - now) : 0;
}

uint32_t k_timer_remaining_get(struct k_timer* timer) {
    // Rounded down, so less than 1 ms remaining reads as 0.
    return static_cast<uint32_t>(k_ticks_to_ms_floor64(static_cast<uint64_t>(k_timer_remaining_ticks(timer))));
}

void k_timer_user_data_set(struct k_timer* timer, void* user_data) { timer->user_data = user_data; }
void* k_timer_user_data_get(const struct k_timer* timer) { return timer->user_data; }

}  // extern "C"
