// The emulated interrupt lock: one recursive lock for every interrupt handler and for
// irq_lock() in firmware threads.
#include "core.h"

#include <pthread.h>

#include <sim/irq.h>

namespace sim::kernel {
namespace {

struct IrqState {
    std::mutex m;
    std::condition_variable cv;
    ThreadCtx* owner = nullptr;
};

IrqState& irq_state() {
    static IrqState* s = new IrqState;  // never destroyed: threads may outlive exit()
    return *s;
}

void take(ThreadCtx& t, int depth) {
    IrqState& s = irq_state();
    std::unique_lock<std::mutex> l(s.m);
    s.cv.wait(l, [&] { return s.owner == nullptr; });
    s.owner = &t;
    t.irq_depth = depth;
}

void give(ThreadCtx& t) {
    IrqState& s = irq_state();
    {
        std::lock_guard<std::mutex> l(s.m);
        s.owner = nullptr;
        t.irq_depth = 0;
    }
    s.cv.notify_one();
}

}  // namespace

ThreadCtx& self() {
    thread_local ThreadCtx ctx;
    return ctx;
}

k_thread* current_thread() {
    ThreadCtx& t = self();
    if (t.thread == nullptr) {
        // A host thread that is not a firmware thread still gets a record with the
        // real bounds of its stack.
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                t.own.stack_info.start = reinterpret_cast<uintptr_t>(addr);
                t.own.stack_info.size = size;
            }
            pthread_attr_destroy(&attr);
        }
        t.thread = &t.own;
    }
    return t.thread;
}

void irq_lock_raw() {
    ThreadCtx& t = self();
    if (t.irq_depth > 0) {  // only the owner has a depth
        ++t.irq_depth;
        return;
    }
    take(t, 1);
}

void irq_unlock_raw() {
    ThreadCtx& t = self();
    if (t.irq_depth <= 0) return;  // unbalanced unlock: nothing to give back
    if (--t.irq_depth == 0) {
        ++t.irq_depth;
        give(t);
    }
}

int irq_release_all(ThreadCtx& t) {
    int depth = t.irq_depth;
    if (depth > 0) give(t);
    return depth;
}

void irq_reacquire(ThreadCtx& t, int depth) {
    if (depth > 0) take(t, depth);
}

}  // namespace sim::kernel

namespace sim {

using namespace sim::kernel;

void irq_lock() { irq_lock_raw(); }

void irq_unlock() {
    irq_unlock_raw();
    ThreadCtx& t = self();
    // An interrupt that fell due while masked is taken as soon as the mask goes.
    if (t.firmware && t.irq_depth == 0 && t.isr_depth == 0) {
        Core& c = core();
        if (c.mode == ClockMode::Virtual && c.first_deadline.load() <= c.now.load()) fire_due_here();
    }
}

bool in_isr() { return self().isr_depth > 0; }

IsrScope::IsrScope() {
    irq_lock_raw();
    ++self().isr_depth;
}

IsrScope::~IsrScope() {
    --self().isr_depth;
    irq_unlock_raw();
}

}  // namespace sim

extern "C" unsigned int irq_lock(void) {
    sim::irq_lock();
    return 0;
}

extern "C" void irq_unlock(unsigned int key) {
    (void)key;
    sim::irq_unlock();
}

// Host threads run truly in parallel, so a scheduler lock that only stopped preemption
// would exclude nothing. It is the interrupt lock: while held, no interrupt runs and no
// thread resumes from a kernel wait or starts (stricter than the chip, but safe);
// threads already running are not stopped.
extern "C" void k_sched_lock(void) { sim::irq_lock(); }
extern "C" void k_sched_unlock(void) { sim::irq_unlock(); }
extern "C" bool k_is_in_isr(void) { return sim::in_isr(); }
