// Kernel waits: the one place a firmware thread stops counting as runnable.
#include "core.h"

namespace sim::kernel {

void wq_push(_wait_q_t* q, Waiter* w) {
    w->q = q;
    w->next = nullptr;
    w->prev = static_cast<Waiter*>(q->tail);
    if (w->prev != nullptr) {
        w->prev->next = w;
    } else {
        q->head = w;
    }
    q->tail = w;
}

void wq_remove(_wait_q_t* q, Waiter* w) {
    if (w->prev != nullptr) {
        w->prev->next = w->next;
    } else {
        q->head = w->next;
    }
    if (w->next != nullptr) {
        w->next->prev = w->prev;
    } else {
        q->tail = w->prev;
    }
    w->next = w->prev = nullptr;
    w->q = nullptr;
}

bool may_block(k_timeout_t timeout) { return !is_no_wait(timeout) && self().isr_depth == 0; }

int block(Lock& lk, _wait_q_t* q, Waiter& w, k_timeout_t timeout) {
    Core& c = core();
    ThreadCtx& t = self();
    uint64_t deadline = 0;
    bool timed = deadline_of(c, timeout, &deadline);
    if (timed && deadline <= ticks_now(c)) return -Z_EAGAIN;  // an absolute time already past
    w.ctx = &t;
    w.done = false;
    w.result = 0;
    if (q != nullptr) wq_push(q, &w);
    if (timed) add_deadline(c, &w.to, deadline, kWaitTimeout, &w);
    if (t.firmware && --c.running == 0) clock_poke(c);
    // As on the chip, a thread that blocks with interrupts masked lets them in while
    // it waits.
    int irq_depth = irq_release_all(t);
    while (!w.done) w.cv.wait(lk);
    while (c.announcing) c.announce_cv.wait(lk);
    // A woken thread resumes only once interrupts are unmasked and the scheduler is
    // unlocked (both are the interrupt lock here), as on the single-core chip.
    lk.unlock();
    if (irq_depth > 0) {
        irq_reacquire(t, irq_depth);
    } else {
        irq_lock_raw();
        irq_unlock_raw();
    }
    lk.lock();
    return w.result;
}

void wake(Core& c, Waiter* w, int result) {
    if (w->q != nullptr) wq_remove(w->q, w);
    remove_deadline(c, &w->to);
    w->done = true;
    w->result = result;
    if (w->ctx->firmware) ++c.running;  // runnable from now, before it actually runs
    w->cv.notify_one();
}

}  // namespace sim::kernel
