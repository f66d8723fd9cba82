// Work queues: a firmware thread per queue running submitted items in order.
#include "core.h"

#include <cstring>

using namespace sim::kernel;

// The queue behind k_work_submit and k_work_schedule. It refuses work until kernel_run starts it.
struct k_work_q k_sys_work_q;

namespace {

// Separate bits: a queue being stopped carries both, and submit_locked accepts work only with the
// first set and the second clear.
enum : uint32_t { kQueueStarted = 1, kQueueStopping = 2 };

// Appends the item with mu held. Returns 1 when newly queued, 2 when queued again while its
// handler runs, 0 when it was queued already, or -Z_ENODEV when the queue takes no work.
int submit_locked(Core& c, k_work_q* q, k_work* work) {
    if (q == nullptr || !(q->flags & kQueueStarted) || (q->flags & kQueueStopping)) return -Z_ENODEV;
    // An item has a single next link, so it can sit in one queue only once; a second append would
    // break the list.
    if (work->flags & K_WORK_QUEUED) return 0;
    int r = (work->flags & K_WORK_RUNNING) ? 2 : 1;
    work->next = nullptr;
    if (q->tail != nullptr) {
        q->tail->next = work;
    } else {
        q->head = work;
    }
    q->tail = work;
    work->flags |= K_WORK_QUEUED;
    work->queue = q;
    if (Waiter* w = wq_front(&q->wait_q)) wake(c, w, 0);
    return r;
}

// Needs mu. An item that is not queued is left alone, and a running handler is not affected.
void unqueue_locked(k_work* work) {
    k_work_q* q = work->queue;
    if (!(work->flags & K_WORK_QUEUED) || q == nullptr) return;
    k_work* prev = nullptr;
    for (k_work* it = q->head; it != nullptr; prev = it, it = it->next) {
        if (it != work) continue;
        if (prev != nullptr) {
            prev->next = it->next;
        } else {
            q->head = it->next;
        }
        // Removing the last item moves tail back; for a sole item both head and tail become null.
        if (q->tail == it) q->tail = prev;
        break;
    }
    work->next = nullptr;
    work->flags &= ~static_cast<uint32_t>(K_WORK_QUEUED);
}

void work_main(void* p1, void*, void*) {
    auto* q = static_cast<k_work_q*>(p1);
    Core& c = core();
    Lock lk(c.mu);
    for (;;) {
        // The condition is tested again after each wake-up, because stop_queue wakes the worker
        // without giving it an item.
        while (q->head == nullptr && !(q->flags & kQueueStopping)) {
            Waiter w;
            block(lk, &q->wait_q, w, K_FOREVER);
        }
        // Checked before an item is taken, so work still queued at a stop is never run.
        if (q->flags & kQueueStopping) break;
        k_work* work = q->head;
        q->head = work->next;
        if (q->head == nullptr) q->tail = nullptr;
        work->next = nullptr;
        // QUEUED is cleared before the handler runs, so the handler can submit its own item again;
        // that submission returns 2.
        work->flags = (work->flags & ~static_cast<uint32_t>(K_WORK_QUEUED)) | K_WORK_RUNNING;
        k_work_handler_t handler = work->handler;
        lk.unlock();
        // Runs without mu, so it may block or call the kernel. The item is written to once more
        // afterwards, so its memory must outlive the handler.
        if (handler != nullptr) handler(work);
        lk.lock();
        work->flags &= ~static_cast<uint32_t>(K_WORK_RUNNING);
    }
}

void stop_queue(k_work_q* q) {
    Core& c = core();
    {
        Lock lk(c.mu);
        if (!(q->flags & kQueueStarted)) return;
        // From here new submissions are refused, and the worker leaves its loop after any handler
        // in progress.
        q->flags |= kQueueStopping;
        while (Waiter* w = wq_front(&q->wait_q)) wake(c, w, 0);
    }
    // mu is free here because the worker needs it to finish. Calling this from the queue's own
    // thread would get -Z_EDEADLK from the join.
    k_thread_join(&q->thread, K_FOREVER);
    Lock lk(c.mu);
    while (q->head != nullptr) unqueue_locked(q->head);
    // Cleared last, so the queue can be started again.
    q->flags = 0;
}

}  // namespace

namespace sim::kernel {

void work_reset_all() { stop_queue(&k_sys_work_q); }

// Runs with mu held when the delay is over. DELAYED is cleared even if the queue then refuses the
// item, so the item can be scheduled afresh.
void delayed_work_due(Core& c, k_work_delayable* dwork) {
    dwork->work.flags &= ~static_cast<uint32_t>(K_WORK_DELAYED);
    submit_locked(c, dwork->queue, &dwork->work);
}

}  // namespace sim::kernel

extern "C" {

void k_work_init(struct k_work* work, k_work_handler_t handler) {
    std::memset(work, 0, sizeof *work);
    work->handler = handler;
}

int k_work_submit_to_queue(struct k_work_q* queue, struct k_work* work) {
    Core& c = core();
    Lock lk(c.mu);
    return submit_locked(c, queue, work);
}

int k_work_submit(struct k_work* work) { return k_work_submit_to_queue(&k_sys_work_q, work); }

int k_work_busy_get(const struct k_work* work) {
    Lock lk(core().mu);
    return static_cast<int>(work->flags);
}

bool k_work_is_pending(const struct k_work* work) { return k_work_busy_get(work) != 0; }

int k_work_cancel(struct k_work* work) {
    Lock lk(core().mu);
    unqueue_locked(work);
    // What is left after the removal: K_WORK_RUNNING here means the handler is still going and was
    // not waited for.
    return static_cast<int>(work->flags);
}

void k_work_queue_init(struct k_work_q* queue) { std::memset(queue, 0, sizeof *queue); }

void k_work_queue_start(struct k_work_q* queue, k_thread_stack_t* stack, size_t stack_size, int prio,
                        const struct k_work_queue_config* cfg) {
    {
        Lock lk(core().mu);
        // A second start is ignored, which also keeps the items already queued.
        if (queue->flags & kQueueStarted) return;
        // Set before the thread exists, so items submitted early wait in the list until the worker
        // first looks at it.
        queue->flags = kQueueStarted;
        queue->head = queue->tail = nullptr;
    }
    k_thread_create(&queue->thread, stack, stack_size, work_main, queue, nullptr, nullptr, prio, 0, K_NO_WAIT);
    // The name is set after creation, because k_thread_create zeroes the whole thread record.
    if (cfg != nullptr && cfg->name != nullptr) k_thread_name_set(&queue->thread, cfg->name);
}

void k_work_init_delayable(struct k_work_delayable* dwork, k_work_handler_t handler) {
    {
        Core& c = core();
        Lock lk(c.mu);
        remove_deadline(c, &dwork->timeout);
    }
    std::memset(dwork, 0, sizeof *dwork);
    dwork->work.handler = handler;
}

struct k_work_delayable* k_work_delayable_from_work(struct k_work* work) {
    return CONTAINER_OF(work, struct k_work_delayable, work);
}

int k_work_schedule_for_queue(struct k_work_q* queue, struct k_work_delayable* dwork, k_timeout_t delay) {
    Core& c = core();
    Lock lk(c.mu);
    // Keeps an earlier schedule: asking for 50 ms while 10 ms are pending returns 0 and leaves the
    // 10 ms in place.
    if (dwork->work.flags & (K_WORK_QUEUED | K_WORK_DELAYED)) return 0;
    if (is_no_wait(delay)) return submit_locked(c, queue, &dwork->work);
    uint64_t deadline;
    // A delay without a deadline arms nothing.
    if (!deadline_of(c, delay, &deadline)) return 0;
    dwork->queue = queue;
    dwork->work.flags |= K_WORK_DELAYED;
    add_deadline(c, &dwork->timeout, deadline, kDelayedWork, dwork);
    return 1;
}

int k_work_schedule(struct k_work_delayable* dwork, k_timeout_t delay) {
    return k_work_schedule_for_queue(&k_sys_work_q, dwork, delay);
}

int k_work_reschedule_for_queue(struct k_work_q* queue, struct k_work_delayable* dwork, k_timeout_t delay) {
    Core& c = core();
    Lock lk(c.mu);
    // Unlike k_work_schedule_for_queue, this drops the pending deadline first, so 50 ms replaces
    // 10 ms. With K_FOREVER the old deadline is gone and no new one is set.
    remove_deadline(c, &dwork->timeout);
    dwork->work.flags &= ~static_cast<uint32_t>(K_WORK_DELAYED);
    if (is_no_wait(delay)) return submit_locked(c, queue, &dwork->work);
    uint64_t deadline;
    if (!deadline_of(c, delay, &deadline)) return 0;
    dwork->queue = queue;
    dwork->work.flags |= K_WORK_DELAYED;
    add_deadline(c, &dwork->timeout, deadline, kDelayedWork, dwork);
    return 1;
}

int k_work_reschedule(struct k_work_delayable* dwork, k_timeout_t delay) {
    return k_work_reschedule_for_queue(&k_sys_work_q, dwork, delay);
}

int k_work_cancel_delayable(struct k_work_delayable* dwork) {
    Core& c = core();
    Lock lk(c.mu);
    // Both places are cleared under one hold of mu, so the item cannot move from the deadline list
    // to the queue in between.
    remove_deadline(c, &dwork->timeout);
    dwork->work.flags &= ~static_cast<uint32_t>(K_WORK_DELAYED);
    unqueue_locked(&dwork->work);
    return static_cast<int>(dwork->work.flags);
}

int k_work_delayable_busy_get(const struct k_work_delayable* dwork) { return k_work_busy_get(&dwork->work); }

bool k_work_delayable_is_pending(const struct k_work_delayable* dwork) {
    return (k_work_delayable_busy_get(dwork) & K_WORK_DELAYED) != 0;
}

k_ticks_t k_work_delayable_remaining_get(const struct k_work_delayable* dwork) {
    Core& c = core();
    Lock lk(c.mu);
    // 0 when no delay is pending, even if the item is already queued or running.
    if (!dwork->timeout.linked) return 0;
    uint64_t now = ticks_now(c);
    return dwork->timeout.deadline > now ? static_cast<k_ticks_t>(dwork->timeout.deadline - now) : 0;
}

}  // extern "C"
