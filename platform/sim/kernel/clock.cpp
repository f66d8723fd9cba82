// The board clock, the deadline queue and the clock thread that fires deadlines.
//
// Virtual mode: time moves only (a) when every firmware thread is in a kernel wait,
// jumping to the earliest deadline, and (b) by a fixed cost per firmware clock read.
// One deadline fires at a time while nobody else runs, so the same program gives the
// same trace on every run.
#include "core.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sim/irq.h>

namespace sim::kernel {
namespace {

using Steady = std::chrono::steady_clock;

constexpr uint64_t kReadCost = 1;        // ticks per firmware clock read (~30.5 us)
constexpr int kVirtualBatch = 1024;      // deadlines fired before letting others in
constexpr int kRealBatch = 64;
constexpr int kReadBatch = 256;
// Host time without a tick or a fired deadline after which clock_advance gives up.
constexpr auto kAdvanceStall = std::chrono::seconds(10);

Steady::time_point g_origin = Steady::now();
pthread_t g_clock_thread;

// Whole seconds and the remainder are converted apart because ns * 32768 would overflow 64 bits
// after about six and a half days. 1.5 s gives 32768 + 16384 = 49152; fractions of a tick are
// dropped.
uint64_t ns_to_ticks(uint64_t ns) {
    return ns / 1000000000u * kTicksPerSecond + ns % 1000000000u * kTicksPerSecond / 1000000000u;
}

// Rounds down as well: tick 1 becomes 30517 ns, which ns_to_ticks still counts as tick 0. A wait
// can thus end a moment early, so clock_main tests due() again after waking.
Steady::time_point tick_to_wall(uint64_t tick) {
    uint64_t ns = tick / kTicksPerSecond * 1000000000u + tick % kTicksPerSecond * 1000000000u / kTicksPerSecond;
    return g_origin + std::chrono::nanoseconds(ns);
}

bool due(const Core& c) {
    return !c.deadlines.empty() && (*c.deadlines.begin())->deadline <= ticks_now(c);
}

// Where an idle virtual clock goes next: the earliest deadline, never past the horizon.
bool jump_target(const Core& c, uint64_t* target) {
    // UINT64_MAX stands for no deadline or no horizon. With now 100, a deadline at 500 and the
    // horizon at 300 the target is 300; with neither set there is nowhere to go and the clock
    // thread sleeps.
    uint64_t t = c.deadlines.empty() ? UINT64_MAX : (*c.deadlines.begin())->deadline;
    if (c.horizon < t) t = c.horizon;
    if (t == UINT64_MAX || t <= c.now.load()) return false;
    *target = t;
    return true;
}

// Has to follow every change to c.deadlines, with mu held. busy_wait_ticks and clock_advance
// compare against this copy, where UINT64_MAX means an empty queue.
void update_first(Core& c) {
    c.first_deadline.store(c.deadlines.empty() ? UINT64_MAX : (*c.deadlines.begin())->deadline);
}

// Virtual time spent by a firmware read or busy-wait (mu held). Never passes the horizon.
void charge(Core& c, uint64_t ticks) {
    // With the horizon at 100 and now at 95, a charge of 3 gives 98 and a charge of 10 stops at
    // 100.
    uint64_t now = c.now.load();
    if (now < c.horizon) {
        now = (c.horizon - now > ticks) ? now + ticks : c.horizon;
        c.now.store(now);
    }
    // Tells clock_advance that running firmware has seen the horizon, since a thread that polls
    // the clock may never go idle. Only the first such read notifies; later ones change nothing.
    if (c.horizon != UINT64_MAX && now >= c.horizon) {
        if (!c.read_at_horizon && c.advance_waiters > 0) c.advance_cv.notify_all();
        c.read_at_horizon = true;
    }
}

void* clock_main(void*) {
    Core& c = core();
    Lock lk(c.mu);
    while (!c.clock_stop) {
        if (c.mode == ClockMode::Real) {
            if (due(c)) {
                // mu is released before IsrScope because the interrupt lock comes first and mu
                // second, as in fire_due_here. Taking them in the opposite order here could
                // deadlock.
                lk.unlock();
                {
                    IsrScope isr;
                    lk.lock();
                    fire_due(lk, kRealBatch);
                    lk.unlock();
                }
                sched_yield();  // a late host lets threads in between batches
                lk.lock();
            } else if (c.deadlines.empty()) {
                c.clock_cv.wait(lk);
            } else {
                // Also ends early when add_deadline queues an earlier deadline. Each wake-up goes
                // back to the top and tests everything again, so a spurious one does no harm.
                c.clock_cv.wait_until(lk, tick_to_wall((*c.deadlines.begin())->deadline));
            }
            continue;
        }
        uint64_t target = 0;
        // Sleeps while any firmware thread runs, or when nothing is due and the clock has nowhere
        // to jump.
        if (c.running > 0 || !(due(c) || jump_target(c, &target))) {
            c.clock_cv.wait(lk);
            continue;
        }
        lk.unlock();
        {
            IsrScope isr;  // also waits out an outside interrupt in progress
            lk.lock();
            // mu was free while the interrupt lock was being taken, so a thread may have started
            // running since the test above. Without this second look time could jump under it.
            if (c.running == 0) {
                if (due(c)) {
                    fire_due(lk, kVirtualBatch);
                } else if (jump_target(c, &target)) {
                    // Only moves the clock. The deadline reached is fired on the next pass, once
                    // due() sees it.
                    c.now.store(target);
                }
            }
            if (c.advance_waiters > 0) c.advance_cv.notify_all();
            lk.unlock();
        }
        lk.lock();
    }
    return nullptr;
}

}  // namespace

Core& core() {
    static Core* c = new Core;  // never destroyed: threads may outlive exit()
    return *c;
}

uint64_t wall_ticks() {
    // A negative span counts as 0, since the cast to unsigned would turn it into a huge tick
    // count.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - g_origin).count();
    return ns_to_ticks(ns > 0 ? static_cast<uint64_t>(ns) : 0);
}

uint64_t ticks_now(const Core& c) {
    return c.mode == ClockMode::Virtual ? c.now.load() : wall_ticks();
}

void add_deadline(Core& c, _timeout* t, uint64_t deadline, TimeoutKind kind, void* obj) {
    // A queued record leaves the set before its deadline changes, because altering the sort key in
    // place would break the set's order.
    if (t->linked) c.deadlines.erase(t);
    t->deadline = deadline;
    t->seq = ++c.seq;
    t->kind = kind;
    t->obj = obj;
    t->linked = 1;
    c.deadlines.insert(t);
    bool first = *c.deadlines.begin() == t;
    update_first(c);
    if (!c.clock_started) ensure_clock_thread();
    // In real mode the thread needs waking only for a new earliest deadline; otherwise it already
    // wakes in time. In virtual mode it would go straight back to sleep while anything runs.
    if (c.mode == ClockMode::Real ? first : c.running == 0) clock_poke(c);
}

void remove_deadline(Core& c, _timeout* t) {
    if (!t->linked) return;
    // Only this very record: a re-initialised or never-initialised one may carry a
    // stale flag.
    auto it = c.deadlines.find(t);
    if (it != c.deadlines.end() && *it == t) c.deadlines.erase(it);
    t->linked = 0;
    update_first(c);
}

void clock_poke(Core& c) {
    c.clock_cv.notify_one();
    if (c.advance_waiters > 0) c.advance_cv.notify_all();
}

void ensure_clock_thread() {
    Core& c = core();
    if (c.clock_started) return;
    c.clock_started = true;
    c.clock_stop = false;
    if (pthread_create(&g_clock_thread, nullptr, clock_main, nullptr) != 0) {
        std::fprintf(stderr, "sim kernel: cannot start the clock thread\n");
        std::abort();
    }
}

void stop_clock_thread() {
    Core& c = core();
    {
        Lock lk(c.mu);
        if (!c.clock_started) return;
        c.clock_stop = true;
        c.clock_cv.notify_all();
    }
    // Joined without mu, since clock_main has to retake it to see clock_stop. clock_started is
    // cleared only after the join, so no second clock thread can start meanwhile.
    pthread_join(g_clock_thread, nullptr);
    Lock lk(c.mu);
    c.clock_started = false;
    c.clock_stop = false;
}

bool is_no_wait(k_timeout_t timeout) { return timeout.ticks == 0; }

// False means wait for ever, with no deadline written. Other negative values encode an absolute
// tick: with K_TICKS_FOREVER at -1, -102 gives tick 100. A relative 5 at tick 1000 gives 1005.
bool deadline_of(const Core& c, k_timeout_t timeout, uint64_t* deadline) {
    if (timeout.ticks == K_TICKS_FOREVER) return false;
    if (timeout.ticks >= 0) {
        *deadline = ticks_now(c) + static_cast<uint64_t>(timeout.ticks);
    } else {
        *deadline = static_cast<uint64_t>(K_TICKS_FOREVER - 1 - timeout.ticks);
    }
    return true;
}

// Needs mu held through lk. The limit bounds a batch, since handlers may queue new deadlines and
// real time moves on meanwhile.
void fire_due(Lock& lk, int limit) {
    Core& c = core();
    c.announcing = true;
    for (int n = 0; n < limit && !c.deadlines.empty(); ++n) {
        _timeout* t = *c.deadlines.begin();
        if (t->deadline > ticks_now(c)) break;
        // Unlinked before its handler runs, so that the handler can queue the same record again.
        remove_deadline(c, t);
        // clock_advance takes a change in this count as progress, even when the clock stands
        // still.
        ++c.fired;
        switch (t->kind) {
        case kWaitTimeout:
            wake(c, static_cast<Waiter*>(t->obj), -Z_EAGAIN);
            break;
        case kTimerExpiry:
            timer_expire(lk, static_cast<k_timer*>(t->obj));
            break;
        case kDelayedWork:
            delayed_work_due(c, static_cast<k_work_delayable*>(t->obj));
            break;
        default:
            break;
        }
    }
    c.announcing = false;
    c.announce_cv.notify_all();
}

// Runs due deadlines as an interrupt on the calling thread, because in virtual mode the clock
// thread stays asleep while that thread runs. The caller must not hold mu.
void fire_due_here() {
    Core& c = core();
    IsrScope isr;
    Lock lk(c.mu);
    fire_due(lk, kReadBatch);
    if (c.advance_waiters > 0) c.advance_cv.notify_all();
}

// A firmware read of the clock; may take due interrupts when allowed to.
uint64_t read_clock(bool take_interrupts) {
    Core& c = core();
    if (c.mode == ClockMode::Real) return wall_ticks();
    ThreadCtx& t = self();
    // Host threads and interrupt handlers read for free and fire nothing.
    if (!t.firmware || t.isr_depth > 0) return c.now.load();
    uint64_t v;
    bool fire;
    {
        Lock lk(c.mu);
        charge(c, kReadCost);
        // Sampled before any handler runs, so the caller gets the tick it paid for. With now 99
        // and a deadline at 100, the read returns 100 and the deadline fires before the return.
        v = c.now.load();
        fire = due(c);
    }
    // With interrupts locked the deadline stays queued for a later read or the clock thread.
    if (fire && take_interrupts && t.irq_depth == 0) fire_due_here();
    return v;
}

void reset_clock_state() {
    Core& c = core();
    Lock lk(c.mu);
    // The records outlive the set, so their flags are cleared first; a stale one would make
    // add_deadline try to erase a record that is not queued.
    for (_timeout* t : c.deadlines) t->linked = 0;
    c.deadlines.clear();
    update_first(c);
    c.now.store(0);
    c.seq = 0;
    c.horizon = UINT64_MAX;
    c.read_at_horizon = false;
    c.fired = 0;
    c.running = 0;
    g_origin = Steady::now();
}

void busy_wait_ticks(uint64_t ticks) {
    Core& c = core();
    if (c.mode == ClockMode::Real) {
        uint64_t end = wall_ticks() + ticks;
        while (wall_ticks() < end) {
        }
        return;
    }
    ThreadCtx& t = self();
    // Here the whole wait is charged in one step and no deadline fires on the way.
    if (!t.firmware || t.isr_depth > 0) {
        Lock lk(c.mu);
        charge(c, ticks);
        return;
    }
    // Step through the deadlines on the way so each fires at its own time.
    uint64_t end;
    {
        Lock lk(c.mu);
        end = c.now.load() + ticks;
    }
    for (;;) {
        bool fire;
        {
            Lock lk(c.mu);
            uint64_t now = c.now.load();
            if (now >= end || now >= c.horizon) {
                // The clock cannot pass the horizon, so waiting on for end would loop for ever.
                // Charging 0 moves nothing but records that the horizon was reached.
                charge(c, 0);
                return;
            }
            uint64_t step = end;
            // Waiting 50 ticks from 100 with a deadline at 120 steps 20, fires, then steps 30. A
            // deadline already past, left over while interrupts are locked, is skipped; step - now
            // would wrap otherwise.
            if (c.first_deadline.load() > now && c.first_deadline.load() < step) step = c.first_deadline.load();
            charge(c, step - now);
            fire = due(c);
        }
        if (fire && t.irq_depth == 0) fire_due_here();
    }
}

}  // namespace sim::kernel

namespace sim {

using namespace sim::kernel;

void clock_configure(ClockMode mode) {
    Core& c = core();
    Lock lk(c.mu);
    c.mode = mode;
    // While c.threads is 0 real time starts again from here, so host set-up before this call does
    // not count.
    if (c.threads == 0) g_origin = std::chrono::steady_clock::now();
    c.clock_cv.notify_all();
}

ClockMode clock_mode() { return core().mode; }

// Stand-in code (device stamps, the bench) reads here: it pays the read cost on a
// firmware thread but never runs interrupt handlers inside the caller's own locks.
uint64_t clock_ticks() { return read_clock(false); }

uint64_t clock_ms() { return clock_ticks() * 1000u / kTicksPerSecond; }

uint64_t clock_peek_ticks() { return ticks_now(core()); }

bool clock_advance(uint64_t ms, std::string* error) {
    Core& c = core();
    if (c.mode != ClockMode::Virtual) {
        if (error) *error = "the board clock is real; advance needs the virtual clock";
        return false;
    }
    Lock lk(c.mu);
    ensure_clock_thread();
    // Rounds up so the advance is not short: 1 ms is 32.768 ticks and becomes 33. The test before
    // the multiplication caps huge values that would overflow.
    uint64_t ticks = ms > UINT64_MAX / 2 / kTicksPerSecond ? UINT64_MAX / 2 : (ms * kTicksPerSecond + 999u) / 1000u;
    const uint64_t h = c.now.load() + ticks;
    c.horizon = h;
    c.read_at_horizon = false;
    ++c.advance_waiters;
    clock_poke(c);
    auto last_progress = std::chrono::steady_clock::now();
    uint64_t last_now = c.now.load(), last_fired = c.fired;
    bool ok = true;
    for (;;) {
        bool pending = c.first_deadline.load() <= h;
        // Done once the clock is at h, everything due up to and including h has fired, and the
        // firmware is idle or has read the clock there.
        if (c.now.load() >= h && !pending && (c.running == 0 || c.read_at_horizon)) break;
        // The timeout makes the stall test run even when nobody notifies.
        c.advance_cv.wait_for(lk, std::chrono::milliseconds(50));
        if (c.now.load() != last_now || c.fired != last_fired) {
            last_now = c.now.load();
            last_fired = c.fired;
            last_progress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_progress > kAdvanceStall) {
            if (error) *error = "the firmware kept running without idling or reading the clock";
            // The horizon stays set after a failure too, so clock_release() is needed either way.
            ok = false;
            break;
        }
    }
    --c.advance_waiters;
    return ok;
}

void clock_release() {
    Core& c = core();
    Lock lk(c.mu);
    c.horizon = UINT64_MAX;
    c.read_at_horizon = false;
    // The clock thread may be asleep with nowhere to jump, so it has to look again now that the
    // limit is gone.
    clock_poke(c);
}

}  // namespace sim

extern "C" {

// Passing true lets due deadlines fire inside the call. The other uptime and cycle functions go
// through here, so a loop polling any of them lets timers run.
int64_t k_uptime_ticks(void) { return static_cast<int64_t>(sim::kernel::read_clock(true)); }
int64_t sys_clock_tick_get(void) { return k_uptime_ticks(); }
int64_t k_uptime_get(void) { return static_cast<int64_t>(k_ticks_to_ms_floor64(static_cast<uint64_t>(k_uptime_ticks()))); }
uint32_t k_uptime_get_32(void) { return static_cast<uint32_t>(k_uptime_get()); }

int64_t k_uptime_delta(int64_t* reftime) {
    // One reading serves both the difference and the new reference, so successive deltas add up
    // without gaps.
    int64_t now = k_uptime_get();
    int64_t delta = now - *reftime;
    *reftime = now;
    return delta;
}

// A cycle equals a tick here, so the 32-bit count wraps after 131072 s, about 36 hours.
uint32_t k_cycle_get_32(void) { return static_cast<uint32_t>(k_uptime_ticks()); }
uint64_t k_cycle_get_64(void) { return static_cast<uint64_t>(k_uptime_ticks()); }

void k_busy_wait(uint32_t usec_to_wait) { sim::kernel::busy_wait_ticks(k_us_to_ticks_ceil64(usec_to_wait)); }

k_timepoint_t sys_timepoint_calc(k_timeout_t timeout) {
    k_timepoint_t tp;
    // UINT64_MAX and 0 are kept as marks for for-ever and no-wait, which sys_timepoint_timeout
    // turns back. Both are tested first, so neither reads the clock.
    if (K_TIMEOUT_EQ(timeout, K_FOREVER)) {
        tp.tick = UINT64_MAX;
    } else if (K_TIMEOUT_EQ(timeout, K_NO_WAIT)) {
        tp.tick = 0;
    } else if (Z_IS_TIMEOUT_RELATIVE(timeout)) {
        tp.tick = static_cast<uint64_t>(k_uptime_ticks()) + static_cast<uint64_t>(timeout.ticks);
    } else {
        tp.tick = static_cast<uint64_t>(Z_TICK_ABS(timeout.ticks));
    }
    return tp;
}

k_timeout_t sys_timepoint_timeout(k_timepoint_t timepoint) {
    if (timepoint.tick == UINT64_MAX) return K_FOREVER;
    if (timepoint.tick == 0) return K_NO_WAIT;
    uint64_t now = static_cast<uint64_t>(k_uptime_ticks());
    // A timepoint already past gives 0 instead of wrapping: tick 500 read at 480 leaves 20, read
    // at 510 leaves 0.
    uint64_t remaining = timepoint.tick > now ? timepoint.tick - now : 0;
    return K_TICKS(static_cast<k_ticks_t>(remaining));
}

}  // extern "C"
