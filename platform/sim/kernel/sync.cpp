// Mutexes, semaphores, events, message queues, poll signals and memory slabs.
#include "core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace sim::kernel;

namespace {

// Getters and putters share one wait queue per message queue, and the role tells them apart. With
// at least one slot they do not mix: getters wait only while it is empty, putters only while it is
// full.
enum Role { kGetter = 1, kPutter = 2 };

// Returns the bits that satisfy the wait, or 0 for no match. Tracked 0x5 and wanted 0x6 give 0x4
// for any and 0 for all. Wanted 0 gives 0 in both modes, so no event can ever satisfy such a wait.
uint32_t event_match(uint32_t tracked, uint32_t wanted, bool all) {
    if (all) return (tracked & wanted) == wanted ? wanted : 0;
    return tracked & wanted;
}

// Matched bits are not consumed, so one update can wake several waiters on the same event. The
// next pointer is read before wake, which takes the waiter off the queue.
void event_wake_matching(Core& c, k_event* event) {
    Waiter* w = wq_front(&event->wait_q);
    while (w != nullptr) {
        Waiter* next = w->next;
        uint32_t m = event_match(event->events, w->events, w->all);
        if (m != 0) {
            // Stored now because the event may change again before the woken thread runs.
            w->matched = m;
            wake(c, w, 0);
        }
        w = next;
    }
}

uint32_t event_wait(k_event* event, uint32_t events, bool reset, k_timeout_t timeout, bool all) {
    Core& c = core();
    Lock lk(c.mu);
    // The reset clears every tracked bit, not just the wanted ones, and comes before the match.
    // Only events set after this call can then satisfy it, so a reset with K_NO_WAIT returns 0.
    if (reset) event->events = 0;
    uint32_t m = event_match(event->events, events, all);
    if (m != 0 || !may_block(timeout)) return m;
    Waiter w;
    w.events = events;
    w.all = all;
    return block(lk, &event->wait_q, w, timeout) == 0 ? w.matched : 0;
}

// Only bits in mask change: with 0x3 tracked, events 0x6 and mask 0x4 give 0x7. Update and
// wake-ups happen under one hold of mu, so no waiter can miss the change. Returns the bits as they
// were before.
uint32_t event_update(k_event* event, uint32_t events, uint32_t mask) {
    Core& c = core();
    Lock lk(c.mu);
    uint32_t prev = event->events;
    event->events = (prev & ~mask) | (events & mask);
    event_wake_matching(c, event);
    return prev;
}

// The equality test is enough because pointers start at buffer_start and move by whole messages,
// so they land exactly on buffer_end.
char* msgq_advance(k_msgq* q, char* p) {
    p += q->msg_size;
    return p == q->buffer_end ? q->buffer_start : p;
}

}  // namespace

extern "C" {

// --- Mutexes -------------------------------------------------------------------------

int k_mutex_init(struct k_mutex* mutex) {
    std::memset(mutex, 0, sizeof *mutex);
    return 0;
}

// Recursive: the owner may lock again and must unlock as many times. Ownership is by k_thread
// record, which current_thread also supplies for host threads that are not firmware threads.
int k_mutex_lock(struct k_mutex* mutex, k_timeout_t timeout) {
    k_thread* me = current_thread();
    Core& c = core();
    Lock lk(c.mu);
    if (mutex->owner == nullptr) {
        mutex->owner = me;
        mutex->lock_count = 1;
        return 0;
    }
    if (mutex->owner == me) {
        ++mutex->lock_count;
        return 0;
    }
    if (!may_block(timeout)) return -Z_EBUSY;
    Waiter w;
    return block(lk, &mutex->wait_q, w, timeout);  // 0: ownership handed over
}

// Only the last of the nested unlocks releases the mutex. An unowned mutex gives -EINVAL, another
// thread's -EPERM.
int k_mutex_unlock(struct k_mutex* mutex) {
    k_thread* me = current_thread();
    Core& c = core();
    Lock lk(c.mu);
    if (mutex->owner == nullptr) return -Z_EINVAL;
    if (mutex->owner != me) return -Z_EPERM;
    if (--mutex->lock_count > 0) return 0;
    if (Waiter* w = wq_front(&mutex->wait_q)) {
        // Ownership passes directly to the front waiter under mu, so no third thread can take the
        // mutex before it resumes. The record must be the one current_thread returns there, or the
        // new owner's unlock would fail with -EPERM.
        mutex->owner = w->ctx->thread != nullptr ? w->ctx->thread : &w->ctx->own;
        mutex->lock_count = 1;
        wake(c, w, 0);
    } else {
        mutex->owner = nullptr;
    }
    return 0;
}

// --- Semaphores ----------------------------------------------------------------------

int k_sem_init(struct k_sem* sem, unsigned int initial_count, unsigned int limit) {
    // Checked before the memset, so a refused call leaves the semaphore as it was.
    if (limit == 0 || initial_count > limit) return -Z_EINVAL;
    std::memset(sem, 0, sizeof *sem);
    sem->count = initial_count;
    sem->limit = limit;
    return 0;
}

int k_sem_take(struct k_sem* sem, k_timeout_t timeout) {
    Core& c = core();
    Lock lk(c.mu);
    if (sem->count > 0) {
        --sem->count;
        return 0;
    }
    if (!may_block(timeout)) return -Z_EBUSY;
    Waiter w;
    // A result of 0 means k_sem_give passed its unit straight to this thread, so count is not
    // decremented here.
    return block(lk, &sem->wait_q, w, timeout);
}

// A waiter gets the unit directly and count stays at 0. Without waiters, a give at the limit is
// dropped: with limit 1, two gives leave a count of 1.
void k_sem_give(struct k_sem* sem) {
    Core& c = core();
    Lock lk(c.mu);
    if (Waiter* w = wq_front(&sem->wait_q)) {
        wake(c, w, 0);
    } else if (sem->count < sem->limit) {
        ++sem->count;
    }
}

// Waiters end with -EAGAIN, the same result as a timeout. The loop relies on wake removing the
// front waiter from the queue.
void k_sem_reset(struct k_sem* sem) {
    Core& c = core();
    Lock lk(c.mu);
    sem->count = 0;
    while (Waiter* w = wq_front(&sem->wait_q)) wake(c, w, -Z_EAGAIN);
}

unsigned int k_sem_count_get(struct k_sem* sem) {
    Lock lk(core().mu);
    return sem->count;
}

// --- Events ----------------------------------------------------------------------------

void k_event_init(struct k_event* event) { std::memset(event, 0, sizeof *event); }

// Post uses the events as their own mask, so it can only add bits; set uses a full mask and
// replaces them all.
uint32_t k_event_post(struct k_event* event, uint32_t events) { return event_update(event, events, events); }
uint32_t k_event_set(struct k_event* event, uint32_t events) { return event_update(event, events, UINT32_MAX); }
uint32_t k_event_set_masked(struct k_event* event, uint32_t events, uint32_t events_mask) {
    return event_update(event, events, events_mask);
}
// No new bits under the mask, so the named ones are cleared and the rest stay.
uint32_t k_event_clear(struct k_event* event, uint32_t events) { return event_update(event, 0, events); }

uint32_t k_event_wait(struct k_event* event, uint32_t events, bool reset, k_timeout_t timeout) {
    return event_wait(event, events, reset, timeout, false);
}

uint32_t k_event_wait_all(struct k_event* event, uint32_t events, bool reset, k_timeout_t timeout) {
    return event_wait(event, events, reset, timeout, true);
}

uint32_t k_event_test(struct k_event* event, uint32_t events_mask) {
    Lock lk(core().mu);
    return event->events & events_mask;
}

// --- Message queues --------------------------------------------------------------------

void k_msgq_init(struct k_msgq* msgq, char* buffer, size_t msg_size, uint32_t max_msgs) {
    std::memset(msgq, 0, sizeof *msgq);
    msgq->msg_size = msg_size;
    msgq->max_msgs = max_msgs;
    msgq->buffer_start = buffer;
    msgq->buffer_end = buffer + msg_size * max_msgs;
    // The two pointers are equal both when the ring is empty and when it is full; used_msgs tells
    // which.
    msgq->read_ptr = msgq->write_ptr = buffer;
}

int k_msgq_put(struct k_msgq* msgq, const void* data, k_timeout_t timeout) {
    Core& c = core();
    Lock lk(c.mu);
    Waiter* front = wq_front(&msgq->wait_q);
    if (front != nullptr && front->role == kGetter) {
        // A waiting getter means the ring is empty, so copying straight into its buffer keeps the
        // message order.
        std::memcpy(front->data, data, msgq->msg_size);
        wake(c, front, 0);
        return 0;
    }
    if (msgq->used_msgs < msgq->max_msgs) {
        std::memcpy(msgq->write_ptr, data, msgq->msg_size);
        msgq->write_ptr = msgq_advance(msgq, msgq->write_ptr);
        ++msgq->used_msgs;
        return 0;
    }
    if (!may_block(timeout)) return -Z_ENOMSG;
    Waiter w;
    w.role = kPutter;
    // The message stays in the caller's buffer until a getter copies it from there. The cast only
    // fits the shared field; a putter's data is never written to.
    w.data = const_cast<void*>(data);
    return block(lk, &msgq->wait_q, w, timeout);
}

int k_msgq_get(struct k_msgq* msgq, void* data, k_timeout_t timeout) {
    Core& c = core();
    Lock lk(c.mu);
    if (msgq->used_msgs > 0) {
        std::memcpy(data, msgq->read_ptr, msgq->msg_size);
        msgq->read_ptr = msgq_advance(msgq, msgq->read_ptr);
        --msgq->used_msgs;
        // The slot just freed goes at once to the front putter, whose message joins behind the
        // older ones. With two slots holding A and B and C waiting, this get returns A and leaves
        // B and C, still full.
        Waiter* front = wq_front(&msgq->wait_q);
        if (front != nullptr && front->role == kPutter) {
            std::memcpy(msgq->write_ptr, front->data, msgq->msg_size);
            msgq->write_ptr = msgq_advance(msgq, msgq->write_ptr);
            ++msgq->used_msgs;
            wake(c, front, 0);
        }
        return 0;
    }
    if (!may_block(timeout)) return -Z_ENOMSG;
    Waiter w;
    w.role = kGetter;
    w.data = data;
    return block(lk, &msgq->wait_q, w, timeout);
}

int k_msgq_peek(struct k_msgq* msgq, void* data) {
    Lock lk(core().mu);
    if (msgq->used_msgs == 0) return -Z_ENOMSG;
    std::memcpy(data, msgq->read_ptr, msgq->msg_size);
    return 0;
}

// Blocked putters end with -ENOMSG and their messages are not queued. Getters are left waiting.
void k_msgq_purge(struct k_msgq* msgq) {
    Core& c = core();
    Lock lk(c.mu);
    Waiter* w = wq_front(&msgq->wait_q);
    while (w != nullptr) {
        Waiter* next = w->next;
        if (w->role == kPutter) wake(c, w, -Z_ENOMSG);
        w = next;
    }
    msgq->used_msgs = 0;
    msgq->read_ptr = msgq->write_ptr = msgq->buffer_start;
}

uint32_t k_msgq_num_used_get(struct k_msgq* msgq) {
    Lock lk(core().mu);
    return msgq->used_msgs;
}

uint32_t k_msgq_num_free_get(struct k_msgq* msgq) {
    Lock lk(core().mu);
    return msgq->max_msgs - msgq->used_msgs;
}

// --- Poll signals ----------------------------------------------------------------------

void k_poll_signal_init(struct k_poll_signal* sig) {
    Lock lk(core().mu);
    sig->signaled = 0;
    sig->result = 0;
}

void k_poll_signal_reset(struct k_poll_signal* sig) {
    Lock lk(core().mu);
    sig->signaled = 0;
}

void k_poll_signal_check(struct k_poll_signal* sig, unsigned int* signaled, int* result) {
    Lock lk(core().mu);
    *signaled = sig->signaled;
    *result = sig->result;
}

// Just records the state and wakes no one; readers see it through k_poll_signal_check. A second
// raise before a reset overwrites the result.
int k_poll_signal_raise(struct k_poll_signal* sig, int result) {
    Lock lk(core().mu);
    sig->result = result;
    sig->signaled = 1;
    return 0;
}

// --- Memory slabs ----------------------------------------------------------------------

int k_mem_slab_init(struct k_mem_slab* slab, void* buffer, size_t block_size, uint32_t num_blocks) {
    // A free block holds the link to the next one in its first bytes, so each block must have room
    // for a pointer and be aligned for it.
    if (block_size < sizeof(void*) || block_size % sizeof(void*) != 0 ||
        reinterpret_cast<uintptr_t>(buffer) % sizeof(void*) != 0 || (buffer == nullptr && num_blocks > 0)) {
        return -Z_EINVAL;
    }
    std::memset(slab, 0, sizeof *slab);
    slab->num_blocks = num_blocks;
    slab->block_size = block_size;
    slab->buffer = static_cast<char*>(buffer);
    char* prev = nullptr;
    // Three blocks of 16 bytes are linked from the end: 32 to null, 16 to 32, 0 to 16, and the
    // list starts at 0. Zero blocks leave an empty list.
    for (uint32_t i = num_blocks; i-- > 0;) {  // lowest block first out
        char* b = slab->buffer + i * block_size;
        std::memcpy(b, &prev, sizeof prev);
        prev = b;
    }
    slab->free_list = prev;
    return 0;
}

int k_mem_slab_alloc(struct k_mem_slab* slab, void** mem, k_timeout_t timeout) {
    Core& c = core();
    Lock lk(c.mu);
    if (slab->free_list != nullptr) {
        char* b = slab->free_list;
        // Reads the next link out of the block before it is handed over. The contents are not
        // cleared.
        std::memcpy(&slab->free_list, b, sizeof(char*));
        ++slab->num_used;
        *mem = b;
        return 0;
    }
    *mem = nullptr;
    if (!may_block(timeout)) return -Z_ENOMEM;
    Waiter w;
    // The address of the caller's pointer, which k_mem_slab_free fills before waking this thread.
    w.data = mem;
    return block(lk, &slab->wait_q, w, timeout);  // 0: the freeing thread filled *mem
}

void k_mem_slab_free(struct k_mem_slab* slab, void* mem) {
    Core& c = core();
    Lock lk(c.mu);
    auto* b = static_cast<char*>(mem);
    size_t off = static_cast<size_t>(b - slab->buffer);
    // Accepts only the start of a block: with three blocks of 16, offsets 0, 16 and 32 pass while
    // 8 and 48 are refused. The first test is needed because a pointer below the buffer makes the
    // unsigned offset wrap.
    if (b < slab->buffer || off >= slab->block_size * slab->num_blocks || off % slab->block_size != 0 ||
        slab->num_used == 0) {
        // Not one of ours: keeping the free list intact beats taking it.
        std::fprintf(stderr, "sim kernel: k_mem_slab_free of a block not from this slab (%p)\n", mem);
        return;
    }
    // The block changes hands without touching the free list, and num_used stays the same because
    // it is still in use.
    if (Waiter* w = wq_front(&slab->wait_q)) {
        *static_cast<void**>(w->data) = b;
        wake(c, w, 0);
        return;
    }
    // The block becomes the new head, so the last one freed is the next one allocated.
    std::memcpy(b, &slab->free_list, sizeof(char*));
    slab->free_list = b;
    --slab->num_used;
}

uint32_t k_mem_slab_num_used_get(struct k_mem_slab* slab) {
    Lock lk(core().mu);
    return slab->num_used;
}

uint32_t k_mem_slab_num_free_get(struct k_mem_slab* slab) {
    Lock lk(core().mu);
    return slab->num_blocks - slab->num_used;
}

// --- Kernel heap (the host's, for the stand-in) --------------------------------------

void* k_malloc(size_t size) { return std::malloc(size); }
void* k_calloc(size_t nmemb, size_t size) { return std::calloc(nmemb, size); }
void* k_aligned_alloc(size_t align, size_t size) {
    void* p = nullptr;
    // posix_memalign needs a power of two that is a multiple of the pointer size, so small
    // alignments are raised: 4 becomes 8 on a 64-bit host. Other invalid values give null.
    if (align < sizeof(void*)) align = sizeof(void*);
    return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}
void k_free(void* ptr) { std::free(ptr); }

}  // extern "C"
