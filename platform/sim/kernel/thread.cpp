// Firmware threads on host threads, with the stack memory they were given.
#include "core.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <sim/kernel.h>

namespace sim::kernel {

// Host code under the sanitizers needs far more room than the firmware asks for.
#ifdef EMBERLYN_SANITIZE
constexpr size_t kMinHostStack = 256 * 1024;
#else
// A caller's stack whose aligned part is smaller than this is left unused, and k_thread_create
// maps at least this much instead. A firmware stack of 4096 bytes therefore runs as a 64 KiB
// mapping here.
constexpr size_t kMinHostStack = 64 * 1024;
#endif

// Host-side record paired with one k_thread. new_host_thread registers it, start_host runs it,
// trampoline marks it dead, reap joins it and releases its stack, and forget deletes it. The flags
// follow that order, and the fields shared between threads are guarded by the core's mu.
struct HostThread {
    k_thread* thread = nullptr;
    pthread_t pt{};
    bool created = false;  // the host thread exists
    // Set before pthread_create, so it can be true while created is still false. It stays false
    // for a thread made with K_FOREVER until k_thread_start.
    bool started = false;
    // Set under mu when the entry function has returned, or when the host refused to create the
    // thread.
    bool dead = false;
    bool reaped = false;
    // Null when the thread runs on the caller's own memory, in which case reap has nothing to
    // unmap.
    char* map = nullptr;  // stack memory we own (with its guard page)
    size_t map_len = 0;
    char* stack = nullptr;  // what the host thread runs on
    size_t stack_size = 0;
    k_timeout_t delay{};
    _wait_q_t join_q{};
    // Points at a Waiter on the sleeper's own stack, so it is valid only while k_sleep is inside
    // block.
    Waiter* sleeping = nullptr;
    int (*main_fn)(void) = nullptr;
    int main_result = 0;
};

namespace {

// Allocated once and never deleted, so no static destructor can pull the list away from host
// threads still running at exit.
std::vector<HostThread*>& all_threads() {  // mu held
    static auto* v = new std::vector<HostThread*>;
    return *v;
}

std::mutex& stack_registry_mu() {
    static auto* m = new std::mutex;
    return *m;
}

// Maps the usable base given to the caller to the start and length of the whole mapping, guard
// page included, which munmap needs.
std::map<char*, std::pair<char*, size_t>>& stack_registry() {
    static auto* r = new std::map<char*, std::pair<char*, size_t>>;
    return *r;
}

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// A stack with a guard page below it, so an overflow faults instead of corrupting.
bool map_stack(size_t size, char** map, size_t* map_len, char** base, size_t* usable) {
    size_t page = page_size();
    // Whole pages, rounded up, plus one for the guard. With 4096-byte pages a request for 5000
    // gives rounded = 8192 and len = 12288.
    size_t rounded = (size + page - 1) / page * page;
    size_t len = rounded + page;
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    // The stack grows down towards the lowest page, so that is the one made inaccessible.
    mprotect(p, page, PROT_NONE);
    *map = static_cast<char*>(p);
    *map_len = len;
    *base = *map + page;
    *usable = rounded;
    return true;
}

// Runs first on the new host thread. It fills in the per-thread context before any kernel call,
// because block and k_sleep read it to find the record and to keep the running count.
void* trampoline(void* arg) {
    auto* h = static_cast<HostThread*>(arg);
    ThreadCtx& t = self();
    t.thread = h->thread;
    t.host = h;
    t.firmware = true;
    uintptr_t top = reinterpret_cast<uintptr_t>(h->stack) + h->stack_size;
    uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // Bytes already used between the top of the stack and this frame, rounded up to 16: a distance
    // of 200 becomes 208.
    h->thread->stack_info.delta = (top - sp + 15u) & ~uintptr_t(15);
    // Not before the creator lets go of the scheduler lock.
    irq_lock_raw();
    irq_unlock_raw();
    // The start delay is slept by the new thread itself, so k_thread_create returns without
    // waiting. k_wakeup can cut the delay short.
    if (!is_no_wait(h->delay)) k_sleep(h->delay);
    if (h->main_fn != nullptr) {
        h->main_result = h->main_fn();
    } else {
        h->thread->entry(h->thread->p1, h->thread->p2, h->thread->p3);
    }
    Core& c = core();
    // dead is set and the joiners are woken under one hold of mu, so a joiner either sees dead or
    // is already in join_q and cannot miss the wake-up.
    Lock lk(c.mu);
    h->dead = true;
    while (Waiter* w = wq_front(&h->join_q)) wake(c, w, 0);
    // Given up only after the joiners are woken, since wake raises running for them. With one
    // firmware joiner and nothing else runnable, running goes 1, 2, 1 and the clock is not poked.
    --c.threads;
    if (--c.running == 0) clock_poke(c);
    t.firmware = false;
    return nullptr;
}

bool start_host(HostThread* h) {
    Core& c = core();
    {
        Lock lk(c.mu);
        // Counted as running before the host thread exists, so the count cannot touch zero between
        // creation and the thread's first step.
        h->started = true;
        ++c.threads;
        ++c.running;
        ensure_clock_thread();
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Takes the lowest usable address, not the top; for a mapped stack that is the byte just above
    // the guard page.
    pthread_attr_setstack(&attr, h->stack, h->stack_size);
    int rc = pthread_create(&h->pt, &attr, trampoline, h);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "sim kernel: cannot start thread '%s' (%s)\n", h->thread->name, std::strerror(rc));
        Lock lk(c.mu);
        // Undoes the counts but leaves the record registered as dead. A later k_thread_create on
        // the same k_thread can then collect it, and created stays false so nothing is joined.
        h->dead = true;
        --c.threads;
        if (--c.running == 0) clock_poke(c);
        return false;
    }
    h->created = true;
    return true;
}

// Collects a finished host thread and the stack we gave it. Drops mu meanwhile.
void reap(Lock& lk, HostThread* h) {
    if (h->reaped) return;
    // Claimed before mu is dropped, so a second caller arriving meanwhile returns at once instead
    // of joining the same pthread twice.
    h->reaped = true;
    bool created = h->created;
    pthread_t pt = h->pt;
    lk.unlock();
    // mu must be free here: the finishing thread takes it in trampoline, and joining with it held
    // would deadlock. The stack is unmapped only after the join, because the thread runs on it
    // until then.
    if (created) pthread_join(pt, nullptr);
    if (h->map != nullptr) munmap(h->map, h->map_len);
    lk.lock();
    h->map = nullptr;
}

// The record behind a k_thread, if it really is one of ours (a k_thread the firmware
// never zeroed may hold anything there).
HostThread* host_of(const k_thread* thread) {  // mu held
    auto* h = static_cast<HostThread*>(thread->host);
    if (h == nullptr) return nullptr;
    auto& v = all_threads();
    // The pointer is looked up by value first and dereferenced only if it is in the list. The
    // second test rejects a copied k_thread, whose host field names the record of the original.
    return std::find(v.begin(), v.end(), h) != v.end() && h->thread == thread ? h : nullptr;
}

// Call with mu held. The list owns the record until forget deletes it.
HostThread* new_host_thread(k_thread* thread) {
    auto* h = new HostThread;
    h->thread = thread;
    thread->host = h;
    all_threads().push_back(h);
    return h;
}

void forget(HostThread* h) {  // mu held, h reaped
    auto& v = all_threads();
    v.erase(std::remove(v.begin(), v.end(), h), v.end());
    // Writes to the k_thread, so its memory must still exist when the record is forgotten.
    if (h->thread != nullptr && h->thread->host == h) h->thread->host = nullptr;
    delete h;
}

}  // namespace

void thread_reset_all() {
    Core& c = core();
    Lock lk(c.mu);
    // Takes the last entry afresh on each pass, since reap drops mu and the list may change
    // meanwhile. Records that were never started have nothing to join and are just released.
    while (!all_threads().empty()) {
        HostThread* h = all_threads().back();
        reap(lk, h);
        forget(h);
    }
}

}  // namespace sim::kernel

using namespace sim::kernel;

extern "C" {

// Returns new_thread itself, or null if it is still running, no stack could be mapped or the host
// thread could not be created.
k_tid_t k_thread_create(struct k_thread* new_thread, k_thread_stack_t* stack, size_t stack_size,
                        k_thread_entry_t entry, void* p1, void* p2, void* p3, int prio, uint32_t options,
                        k_timeout_t delay) {
    Core& c = core();
    {
        Lock lk(c.mu);
        if (HostThread* old = host_of(new_thread)) {
            // A finished thread, or one never started, may be replaced; its old record is
            // collected first.
            if (!old->dead && old->started) {
                std::fprintf(stderr, "sim kernel: k_thread_create on a thread that is still running\n");
                return nullptr;
            }
            reap(lk, old);
            forget(old);
        }
    }
    // Must come after forget, which still uses the old host field, and before new_host_thread,
    // which sets the new one.
    std::memset(new_thread, 0, sizeof(*new_thread));
    new_thread->entry = entry;
    new_thread->p1 = p1;
    new_thread->p2 = p2;
    new_thread->p3 = p3;
    new_thread->prio = prio;
    new_thread->options = options;
    HostThread* h;
    {
        Lock lk(c.mu);
        h = new_host_thread(new_thread);
    }
    auto* base = reinterpret_cast<char*>(stack);
    // The start is rounded up and the end down to 16 bytes. A 64 KiB buffer at 0x1004 gives 0x1010
    // to 0x11000, which is 65520 bytes and under the plain build's minimum, so a stack is mapped
    // instead.
    uintptr_t lo = (reinterpret_cast<uintptr_t>(base) + 15u) & ~uintptr_t(15);
    uintptr_t hi = (reinterpret_cast<uintptr_t>(base) + stack_size) & ~uintptr_t(15);
    if (base != nullptr && hi > lo && hi - lo >= kMinHostStack) {
        h->stack = reinterpret_cast<char*>(lo);
        h->stack_size = hi - lo;
    } else if (!map_stack(std::max(stack_size, kMinHostStack), &h->map, &h->map_len, &h->stack, &h->stack_size)) {
        std::fprintf(stderr, "sim kernel: no memory for a thread stack\n");
        return nullptr;
    }
    new_thread->stack_info.start = reinterpret_cast<uintptr_t>(h->stack);
    new_thread->stack_info.size = h->stack_size;
    h->delay = delay;
    if (K_TIMEOUT_EQ(delay, K_FOREVER)) return new_thread;  // waits for k_thread_start
    if (!start_host(h)) return nullptr;
    return new_thread;
}

void k_thread_start(k_tid_t thread) {
    HostThread* h;
    {
        Lock lk(core().mu);
        h = host_of(thread);
        // Starting an unknown or already started thread does nothing.
        if (h == nullptr || h->started) return;
    }
    // Replaces the K_FOREVER delay, which trampoline would otherwise sleep on.
    h->delay = K_NO_WAIT;
    start_host(h);
}

int k_thread_join(struct k_thread* thread, k_timeout_t timeout) {
    if (thread == nullptr) return -Z_EINVAL;
    if (thread == k_current_get()) return -Z_EDEADLK;
    Core& c = core();
    Lock lk(c.mu);
    HostThread* h = host_of(thread);
    if (h == nullptr) return -Z_EINVAL;
    // A thread not yet started is waited for as well. On a timeout the record is left alone, so
    // the join can be tried again; joining a finished thread twice returns 0 both times.
    if (!h->dead) {
        if (!may_block(timeout)) return -Z_EBUSY;
        Waiter w;
        int r = block(lk, &h->join_q, w, timeout);
        if (r != 0) return r;
    }
    reap(lk, h);
    return 0;
}

k_thread_stack_t* k_thread_stack_alloc(size_t size, int flags) {
    (void)flags;
    char *map, *base;
    size_t map_len, usable;
    if (size == 0 || !map_stack(size, &map, &map_len, &base, &usable)) return nullptr;
    std::lock_guard<std::mutex> l(stack_registry_mu());
    stack_registry()[base] = {map, map_len};
    return reinterpret_cast<k_thread_stack_t*>(base);
}

int k_thread_stack_free(k_thread_stack_t* stack) {
    std::lock_guard<std::mutex> l(stack_registry_mu());
    // Only the exact base from k_thread_stack_alloc is accepted. The thread using the stack must
    // have been joined before this, as the memory goes away at once.
    auto it = stack_registry().find(reinterpret_cast<char*>(stack));
    if (it == stack_registry().end()) return -Z_EINVAL;
    munmap(it->second.first, it->second.second);
    stack_registry().erase(it);
    return 0;
}

k_tid_t k_current_get(void) { return current_thread(); }

int k_thread_priority_get(k_tid_t thread) { return thread->prio; }

// Priorities are kept for the record; the host schedules the threads.
void k_thread_priority_set(k_tid_t thread, int prio) { thread->prio = prio; }

int k_thread_name_set(k_tid_t thread, const char* name) {
    if (thread == nullptr) thread = k_current_get();
    // A name too long for the field is cut and still terminated; a null name becomes an empty one.
    std::snprintf(thread->name, sizeof thread->name, "%s", name != nullptr ? name : "");
    return 0;
}

const char* k_thread_name_get(k_tid_t thread) { return thread->name; }

void k_thread_custom_data_set(void* value) { k_current_get()->custom_data = value; }
void* k_thread_custom_data_get(void) { return k_current_get()->custom_data; }

void k_yield(void) { sched_yield(); }

void k_wakeup(k_tid_t thread) {
    Core& c = core();
    Lock lk(c.mu);
    HostThread* h = host_of(thread);
    // Ends only a k_sleep. A thread blocked on a queue or a join has no sleeping entry and stays
    // blocked.
    if (h != nullptr && h->sleeping != nullptr) wake(c, h->sleeping, 0);
}

int32_t k_sleep(k_timeout_t timeout) {
    if (is_no_wait(timeout)) {
        k_yield();
        return 0;
    }
    ThreadCtx& t = self();
    if (t.isr_depth > 0) return 0;  // interrupt handlers do not sleep
    Core& c = core();
    Lock lk(c.mu);
    uint64_t deadline = 0;
    // Worked out before blocking, so that an early wake-up can be turned into the time left.
    bool timed = deadline_of(c, timeout, &deadline);
    Waiter w;
    if (t.host != nullptr) t.host->sleeping = &w;
    int r = block(lk, nullptr, w, timeout);
    if (t.host != nullptr) t.host->sleeping = nullptr;
    if (r == -Z_EAGAIN) return 0;  // slept the whole time
    if (!timed) return static_cast<int32_t>(K_TICKS_FOREVER);
    uint64_t now = ticks_now(c);
    // Rounded up, so a sleeper woken just before its deadline still gets at least 1 ms rather than
    // 0, which means the full sleep.
    return deadline > now ? static_cast<int32_t>(k_ticks_to_ms_ceil64(deadline - now)) : 0;
}

int32_t k_msleep(int32_t ms) { return k_sleep(K_MSEC(ms)); }

int32_t k_usleep(int32_t us) {
    int32_t left_ms = k_sleep(K_USEC(us));
    // The time left has millisecond steps: 1500 us remaining comes back as 2 ms and so as 2000.
    // Zero and negative results pass unchanged.
    return left_ms > 0 ? left_ms * 1000 : left_ms;
}

}  // extern "C"

namespace sim {

int kernel_run(int (*app_main)(void), size_t stack_size) {
    Core& c = core();
    {
        Lock lk(c.mu);
        ensure_clock_thread();
    }
    static struct k_work_queue_config sys_cfg = {"sysworkq", false, false};
    // With no stack given, k_thread_create maps one of the minimum host size.
    k_work_queue_start(&k_sys_work_q, nullptr, 0, CONFIG_SYSTEM_WORKQUEUE_PRIORITY, &sys_cfg);

    static k_thread main_thread;
    std::memset(&main_thread, 0, sizeof main_thread);
    std::snprintf(main_thread.name, sizeof main_thread.name, "main");
    main_thread.prio = CONFIG_MAIN_THREAD_PRIORITY;
    HostThread* h;
    {
        Lock lk(c.mu);
        h = new_host_thread(&main_thread);
    }
    h->main_fn = app_main;
    h->delay = K_NO_WAIT;
    // Exactly the board's size (whole pages), so stack checks see what the chip has.
    size_t want = std::max<size_t>(stack_size, PTHREAD_STACK_MIN);
    if (!map_stack(want, &h->map, &h->map_len, &h->stack, &h->stack_size)) {
        std::fprintf(stderr, "sim kernel: no memory for the main stack\n");
        return -1;
    }
    main_thread.stack_info.start = reinterpret_cast<uintptr_t>(h->stack);
    main_thread.stack_info.size = h->stack_size;
    int result = -1;
    if (start_host(h)) {
        Lock lk(c.mu);
        // Joins the main thread, so kernel_run blocks here until app_main has returned. The result
        // is read after that and before forget deletes the record.
        reap(lk, h);
        result = h->main_result;
        forget(h);
    }
    work_reset_all();
    return result;
}

void kernel_reset_for_tests() {
    Core& c = core();
    {
        Lock lk(c.mu);
        // The system queue's thread counts too, so it must have stopped already, as it has once
        // kernel_run gets to its end.
        if (c.threads != 0) {
            std::fprintf(stderr, "sim kernel: reset with %d firmware threads still alive\n", c.threads);
            std::abort();
        }
    }
    // The clock goes first, so no expiry runs during the teardown. Queues come before threads
    // because stop_queue joins through a record that thread_reset_all deletes.
    stop_clock_thread();
    work_reset_all();
    thread_reset_all();
    reset_clock_state();
}

}  // namespace sim
