// Inside the stand-in kernel: one host mutex guards every kernel object, the deadline
// queue and the virtual clock. Lock order: the interrupt lock, then core().mu; the
// interrupt lock's own host mutex is a leaf.
#pragma once
#include <zephyr/kernel.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include <sim/clock.h>

namespace sim::kernel {

using Lock = std::unique_lock<std::mutex>;

struct HostThread;

// Per host thread (firmware threads, the clock thread, the host's own threads).
struct ThreadCtx {
    k_thread* thread = nullptr;  // firmware record, or `own` for other host threads
    HostThread* host = nullptr;  // set for firmware threads
    bool firmware = false;
    int irq_depth = 0;           // holds on the interrupt lock
    int isr_depth = 0;           // nested IsrScopes
    k_thread own{};
};

ThreadCtx& self();
k_thread* current_thread();

// A thread blocked in a kernel wait.
struct Waiter {
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
    _wait_q_t* q = nullptr;
    _timeout to{};
    std::condition_variable cv;
    ThreadCtx* ctx = nullptr;
    bool done = false;
    int result = 0;
    // What the wait is about, per object kind.
    void* data = nullptr;
    int role = 0;
    uint32_t events = 0;
    bool all = false;
    uint32_t matched = 0;
};

enum TimeoutKind : uint8_t { kWaitTimeout = 1, kTimerExpiry = 2, kDelayedWork = 3 };

struct DeadlineOrder {
    bool operator()(const _timeout* a, const _timeout* b) const {
        if (a->deadline != b->deadline) return a->deadline < b->deadline;
        return a->seq < b->seq;
    }
};

struct Core {
    std::mutex mu;
    std::condition_variable clock_cv;    // the clock thread's wake-up
    std::condition_variable advance_cv;  // clock_advance waiting for the horizon

    std::atomic<ClockMode> mode{ClockMode::Real};
    int running = 0;             // firmware threads not in a kernel wait
    int threads = 0;             // live firmware threads
    std::atomic<uint64_t> now{0};  // virtual ticks
    uint64_t wall_origin_ns = 0;   // real mode: the chip's start
    std::set<_timeout*, DeadlineOrder> deadlines;
    std::atomic<uint64_t> first_deadline{UINT64_MAX};  // lock-free peek for irq_unlock
    uint64_t seq = 0;
    uint64_t horizon = UINT64_MAX;  // virtual clock held here while set
    bool read_at_horizon = false;   // a firmware read found the clock held
    int advance_waiters = 0;
    uint64_t fired = 0;             // deadlines handled, for progress checks
    // While deadlines of one tick are being handled, threads they wake hold back until
    // all of them are done, as when the chip handles them in one timer interrupt.
    bool announcing = false;
    std::condition_variable announce_cv;

    bool clock_started = false;
    bool clock_stop = false;
};

Core& core();

// Current kernel ticks without the cost of a firmware read.
uint64_t ticks_now(const Core& c);
uint64_t wall_ticks();

// Deadline queue (mu held).
void add_deadline(Core& c, _timeout* t, uint64_t deadline, TimeoutKind kind, void* obj);
void remove_deadline(Core& c, _timeout* t);
void clock_poke(Core& c);          // state changed that the clock thread may act on
void ensure_clock_thread();
void stop_clock_thread();

// Deadline of a timeout; false for K_FOREVER. K_NO_WAIT gives the current tick.
bool deadline_of(const Core& c, k_timeout_t timeout, uint64_t* deadline);
bool is_no_wait(k_timeout_t timeout);

// Wait queues (mu held).
void wq_push(_wait_q_t* q, Waiter* w);
void wq_remove(_wait_q_t* q, Waiter* w);
inline Waiter* wq_front(const _wait_q_t* q) { return static_cast<Waiter*>(q->head); }

// Blocks the calling thread on q (may be null) until woken or the timeout passes
// (-EAGAIN). The caller has ruled out K_NO_WAIT. mu is held on entry and on return;
// the interrupt lock, if held, is given up for the wait and taken back.
int block(Lock& lk, _wait_q_t* q, Waiter& w, k_timeout_t timeout);
// Ends a wait with result (mu held).
void wake(Core& c, Waiter* w, int result);
// Waits are refused (treated as K_NO_WAIT) inside interrupt handlers.
bool may_block(k_timeout_t timeout);

// Handles due deadlines (at most `limit`); the caller runs as an interrupt (IsrScope)
// with mu held. Threads woken meanwhile resume only after the batch.
void fire_due(Lock& lk, int limit);
// Timer expiries and deadline handlers by kind (mu held; timer callbacks drop it).
void timer_expire(Lock& lk, k_timer* timer);
void delayed_work_due(Core& c, k_work_delayable* dwork);

// Fires due deadlines on the calling firmware thread (a clock read or an unlock).
void fire_due_here();

// A firmware clock read (pays the read cost; with take_interrupts, due deadlines
// fire on the caller when it may take interrupts).
uint64_t read_clock(bool take_interrupts);
void busy_wait_ticks(uint64_t ticks);
void reset_clock_state();

// Interrupt lock internals.
void irq_lock_raw();
void irq_unlock_raw();
int irq_release_all(ThreadCtx& t);
void irq_reacquire(ThreadCtx& t, int depth);

// Threads.
void thread_reset_all();
void work_reset_all();

}  // namespace sim::kernel
