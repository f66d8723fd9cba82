// The kernel API the firmware runs on: threads, locks, queues, timers, work queues
// and time. Same names and signatures as the RTOS; implemented by the stand-in.
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <zephyr/irq.h>
#include <zephyr/sys/errno_values.h>
#include <zephyr/sys/printk.h>
#include <zephyr/sys/util.h>
#include <zephyr/sys_clock.h>
#include <zephyr/toolchain.h>

#ifdef __cplusplus
extern "C" {
#endif

// --- Kernel-internal records embedded in the objects (zero = idle) -----------------

typedef struct {
    void* head;
    void* tail;
} _wait_q_t;

#define Z_WAIT_Q_INIT {NULL, NULL}

// A pending deadline (timer expiry, wait timeout, delayed work).
struct _timeout {
    uint64_t deadline;
    uint64_t seq;
    void* obj;
    uint8_t kind;
    uint8_t linked;
};

#define Z_TIMEOUT_INIT {0, 0, NULL, 0, 0}

// --- Threads -------------------------------------------------------------------------

#define CONFIG_NUM_COOP_PRIORITIES 16
#define CONFIG_NUM_PREEMPT_PRIORITIES 15
#define CONFIG_MAIN_THREAD_PRIORITY 0
#define CONFIG_SYSTEM_WORKQUEUE_PRIORITY (-1)
#define K_PRIO_COOP(x) (-(CONFIG_NUM_COOP_PRIORITIES - (x)))
#define K_PRIO_PREEMPT(x) (x)
#define K_LOWEST_THREAD_PRIO CONFIG_NUM_PREEMPT_PRIORITIES
#define K_LOWEST_APPLICATION_THREAD_PRIO (K_LOWEST_THREAD_PRIO - 1)
#define K_HIGHEST_THREAD_PRIO (-CONFIG_NUM_COOP_PRIORITIES)

#define K_ESSENTIAL BIT(0)
#define K_FP_REGS BIT(1)
#define K_USER BIT(2)
#define K_INHERIT_PERMS BIT(3)

typedef void (*k_thread_entry_t)(void* p1, void* p2, void* p3);

// The stack the thread really runs on: start is its lowest address; the top of the
// usable stack is start + size - delta (delta covers what the host keeps up there).
struct _thread_stack_info {
    uintptr_t start;
    size_t size;
    size_t delta;
};

struct k_thread {
    struct _thread_stack_info stack_info;
    int prio;
    uint32_t options;
    k_thread_entry_t entry;
    void* p1;
    void* p2;
    void* p3;
    void* custom_data;
    void* host;  // the stand-in's record of the host thread
    char name[32];
};

typedef struct k_thread* k_tid_t;

typedef struct z_thread_stack_element {
    char data;
} k_thread_stack_t;

#define Z_THREAD_STACK_ALIGN 16
#define K_THREAD_STACK_LEN(size) ROUND_UP(size, Z_THREAD_STACK_ALIGN)
#define K_THREAD_STACK_DEFINE(sym, size) \
    struct z_thread_stack_element __aligned(Z_THREAD_STACK_ALIGN) sym[K_THREAD_STACK_LEN(size)]
#define K_THREAD_STACK_ARRAY_DEFINE(sym, nmemb, size) \
    struct z_thread_stack_element __aligned(Z_THREAD_STACK_ALIGN) sym[nmemb][K_THREAD_STACK_LEN(size)]
#define K_THREAD_STACK_SIZEOF(sym) sizeof(sym)
#define K_KERNEL_STACK_DEFINE(sym, size) K_THREAD_STACK_DEFINE(sym, size)
#define K_KERNEL_STACK_SIZEOF(sym) K_THREAD_STACK_SIZEOF(sym)
#define K_THREAD_STACK_BUFFER(sym) ((char*)(sym))

// Threads start at once with K_NO_WAIT, after the delay otherwise, and with K_FOREVER
// only when k_thread_start is called.
k_tid_t k_thread_create(struct k_thread* new_thread, k_thread_stack_t* stack, size_t stack_size,
                        k_thread_entry_t entry, void* p1, void* p2, void* p3, int prio,
                        uint32_t options, k_timeout_t delay);
void k_thread_start(k_tid_t thread);
// 0 once the thread has ended; -EBUSY (K_NO_WAIT) or -EAGAIN while it still runs;
// -EDEADLK for the calling thread itself; -EINVAL for a thread never created.
int k_thread_join(struct k_thread* thread, k_timeout_t timeout);
k_thread_stack_t* k_thread_stack_alloc(size_t size, int flags);
int k_thread_stack_free(k_thread_stack_t* stack);
k_tid_t k_current_get(void);
int k_thread_priority_get(k_tid_t thread);
void k_thread_priority_set(k_tid_t thread, int prio);
int k_thread_name_set(k_tid_t thread, const char* name);
const char* k_thread_name_get(k_tid_t thread);
void k_thread_custom_data_set(void* value);
void* k_thread_custom_data_get(void);
void k_yield(void);
void k_wakeup(k_tid_t thread);

// Holds off other threads. On this board it takes the interrupt lock (see kernel.cpp).
void k_sched_lock(void);
void k_sched_unlock(void);
bool k_is_in_isr(void);

// --- Time ------------------------------------------------------------------------------

// Returns the milliseconds left when woken early (k_wakeup), else 0.
int32_t k_sleep(k_timeout_t timeout);
int32_t k_msleep(int32_t ms);
int32_t k_usleep(int32_t us);
void k_busy_wait(uint32_t usec_to_wait);
int64_t k_uptime_ticks(void);
int64_t k_uptime_get(void);
uint32_t k_uptime_get_32(void);
int64_t k_uptime_delta(int64_t* reftime);
uint32_t k_cycle_get_32(void);
uint64_t k_cycle_get_64(void);

// --- Mutexes (recursive for their owner) -----------------------------------------------

struct k_mutex {
    struct k_thread* owner;
    uint32_t lock_count;
    _wait_q_t wait_q;
};

#define Z_MUTEX_INITIALIZER {NULL, 0, Z_WAIT_Q_INIT}
#define K_MUTEX_DEFINE(name) struct k_mutex name = Z_MUTEX_INITIALIZER

int k_mutex_init(struct k_mutex* mutex);
// 0, -EBUSY (K_NO_WAIT, held by another thread) or -EAGAIN (timed out).
int k_mutex_lock(struct k_mutex* mutex, k_timeout_t timeout);
// 0, -EPERM (not the owner) or -EINVAL (not locked).
int k_mutex_unlock(struct k_mutex* mutex);

// --- Semaphores ----------------------------------------------------------------------

#define K_SEM_MAX_LIMIT UINT32_MAX

struct k_sem {
    uint32_t count;
    uint32_t limit;
    _wait_q_t wait_q;
};

#define Z_SEM_INITIALIZER(initial, max) {(initial), (max), Z_WAIT_Q_INIT}
#define K_SEM_DEFINE(name, initial, max) struct k_sem name = Z_SEM_INITIALIZER(initial, max)

int k_sem_init(struct k_sem* sem, unsigned int initial_count, unsigned int limit);
int k_sem_take(struct k_sem* sem, k_timeout_t timeout);
void k_sem_give(struct k_sem* sem);
void k_sem_reset(struct k_sem* sem);
unsigned int k_sem_count_get(struct k_sem* sem);

// --- Events ----------------------------------------------------------------------------

struct k_event {
    uint32_t events;
    _wait_q_t wait_q;
};

#define Z_EVENT_INITIALIZER {0, Z_WAIT_Q_INIT}
#define K_EVENT_DEFINE(name) struct k_event name = Z_EVENT_INITIALIZER

void k_event_init(struct k_event* event);
// The setters return the events tracked before the call.
uint32_t k_event_post(struct k_event* event, uint32_t events);
uint32_t k_event_set(struct k_event* event, uint32_t events);
uint32_t k_event_set_masked(struct k_event* event, uint32_t events, uint32_t events_mask);
uint32_t k_event_clear(struct k_event* event, uint32_t events);
// With reset, the tracked events are cleared before waiting. Returns the awaited events
// that are set, or 0 on timeout.
uint32_t k_event_wait(struct k_event* event, uint32_t events, bool reset, k_timeout_t timeout);
uint32_t k_event_wait_all(struct k_event* event, uint32_t events, bool reset, k_timeout_t timeout);
uint32_t k_event_test(struct k_event* event, uint32_t events_mask);

// --- Message queues --------------------------------------------------------------------

struct k_msgq {
    _wait_q_t wait_q;
    size_t msg_size;
    uint32_t max_msgs;
    char* buffer_start;
    char* buffer_end;
    char* read_ptr;
    char* write_ptr;
    uint32_t used_msgs;
};

#define Z_MSGQ_INITIALIZER(buf, size, max) \
    {Z_WAIT_Q_INIT, (size), (max), (buf), (buf) + (size) * (max), (buf), (buf), 0}
#define K_MSGQ_DEFINE(name, msg_size, max_msgs, align)                               \
    static char __aligned(align) z_msgq_buf_##name[(msg_size) * (max_msgs)];         \
    struct k_msgq name = Z_MSGQ_INITIALIZER(z_msgq_buf_##name, msg_size, max_msgs)

void k_msgq_init(struct k_msgq* msgq, char* buffer, size_t msg_size, uint32_t max_msgs);
// 0; -ENOMSG when full (K_NO_WAIT) or purged while waiting; -EAGAIN on timeout.
// With K_NO_WAIT it may be called from interrupts.
int k_msgq_put(struct k_msgq* msgq, const void* data, k_timeout_t timeout);
// 0; -ENOMSG when empty (K_NO_WAIT); -EAGAIN on timeout.
int k_msgq_get(struct k_msgq* msgq, void* data, k_timeout_t timeout);
int k_msgq_peek(struct k_msgq* msgq, void* data);
void k_msgq_purge(struct k_msgq* msgq);
uint32_t k_msgq_num_used_get(struct k_msgq* msgq);
uint32_t k_msgq_num_free_get(struct k_msgq* msgq);

// --- Timers ----------------------------------------------------------------------------

struct k_timer;
typedef void (*k_timer_expiry_t)(struct k_timer* timer);
typedef void (*k_timer_stop_t)(struct k_timer* timer);

struct k_timer {
    struct _timeout timeout;
    k_timer_expiry_t expiry_fn;  // runs as an interrupt
    k_timer_stop_t stop_fn;      // runs in the thread that stops a running timer
    k_timeout_t period;
    uint32_t status;
    _wait_q_t wait_q;
    void* user_data;
};

#define Z_TIMER_INITIALIZER(expiry, stop) \
    {Z_TIMEOUT_INIT, (expiry), (stop), {0}, 0, Z_WAIT_Q_INIT, NULL}
#define K_TIMER_DEFINE(name, expiry, stop) struct k_timer name = Z_TIMER_INITIALIZER(expiry, stop)

void k_timer_init(struct k_timer* timer, k_timer_expiry_t expiry_fn, k_timer_stop_t stop_fn);
// First expiry after duration (K_FOREVER: not started), then every period (K_NO_WAIT
// or K_FOREVER: once). Restarting resets the status.
void k_timer_start(struct k_timer* timer, k_timeout_t duration, k_timeout_t period);
void k_timer_stop(struct k_timer* timer);
// Expiries since the last read (then reset to 0).
uint32_t k_timer_status_get(struct k_timer* timer);
uint32_t k_timer_status_sync(struct k_timer* timer);
k_ticks_t k_timer_expires_ticks(const struct k_timer* timer);
k_ticks_t k_timer_remaining_ticks(const struct k_timer* timer);
uint32_t k_timer_remaining_get(struct k_timer* timer);
void k_timer_user_data_set(struct k_timer* timer, void* user_data);
void* k_timer_user_data_get(const struct k_timer* timer);

// --- Work queues -----------------------------------------------------------------------

struct k_work;
struct k_work_q;
typedef void (*k_work_handler_t)(struct k_work* work);

enum {
    K_WORK_RUNNING = BIT(0),
    K_WORK_CANCELING = BIT(1),
    K_WORK_QUEUED = BIT(2),
    K_WORK_DELAYED = BIT(3),
};

struct k_work {
    k_work_handler_t handler;
    struct k_work* next;
    struct k_work_q* queue;
    uint32_t flags;
};

#define Z_WORK_INITIALIZER(work_handler) {(work_handler), NULL, NULL, 0}
#define K_WORK_DEFINE(work, work_handler) struct k_work work = Z_WORK_INITIALIZER(work_handler)

struct k_work_delayable {
    struct k_work work;
    struct _timeout timeout;
    struct k_work_q* queue;
};

#define K_WORK_DELAYABLE_DEFINE(work, work_handler) \
    struct k_work_delayable work = {Z_WORK_INITIALIZER(work_handler), Z_TIMEOUT_INIT, NULL}

struct k_work_queue_config {
    const char* name;
    bool no_yield;
    bool essential;
};

struct k_work_q {
    struct k_thread thread;
    struct k_work* head;
    struct k_work* tail;
    _wait_q_t wait_q;
    uint32_t flags;
};

extern struct k_work_q k_sys_work_q;

void k_work_init(struct k_work* work, k_work_handler_t handler);
// 1 queued; 0 already queued; 2 queued again while running; -ENODEV queue not started.
int k_work_submit(struct k_work* work);
int k_work_submit_to_queue(struct k_work_q* queue, struct k_work* work);
int k_work_busy_get(const struct k_work* work);
bool k_work_is_pending(const struct k_work* work);
// Takes queued work off its queue; returns what is still busy (K_WORK_RUNNING).
int k_work_cancel(struct k_work* work);

void k_work_queue_init(struct k_work_q* queue);
void k_work_queue_start(struct k_work_q* queue, k_thread_stack_t* stack, size_t stack_size,
                        int prio, const struct k_work_queue_config* cfg);

void k_work_init_delayable(struct k_work_delayable* dwork, k_work_handler_t handler);
struct k_work_delayable* k_work_delayable_from_work(struct k_work* work);
// 1 scheduled (or queued at once for K_NO_WAIT); 0 already scheduled or queued.
int k_work_schedule(struct k_work_delayable* dwork, k_timeout_t delay);
int k_work_schedule_for_queue(struct k_work_q* queue, struct k_work_delayable* dwork,
                              k_timeout_t delay);
// Replaces any pending delay with this one.
int k_work_reschedule(struct k_work_delayable* dwork, k_timeout_t delay);
int k_work_reschedule_for_queue(struct k_work_q* queue, struct k_work_delayable* dwork,
                                k_timeout_t delay);
int k_work_cancel_delayable(struct k_work_delayable* dwork);
int k_work_delayable_busy_get(const struct k_work_delayable* dwork);
bool k_work_delayable_is_pending(const struct k_work_delayable* dwork);
k_ticks_t k_work_delayable_remaining_get(const struct k_work_delayable* dwork);

// --- Poll signals ----------------------------------------------------------------------

struct k_poll_signal {
    unsigned int signaled;
    int result;
};

#define K_POLL_SIGNAL_INITIALIZER(obj) {0, 0}

void k_poll_signal_init(struct k_poll_signal* sig);
void k_poll_signal_reset(struct k_poll_signal* sig);
void k_poll_signal_check(struct k_poll_signal* sig, unsigned int* signaled, int* result);
int k_poll_signal_raise(struct k_poll_signal* sig, int result);

// --- Memory slabs ----------------------------------------------------------------------

struct k_mem_slab {
    _wait_q_t wait_q;
    uint32_t num_blocks;
    size_t block_size;
    char* buffer;
    char* free_list;
    uint32_t num_used;
};

// block_size must be a multiple of the pointer size, buffer aligned to it.
int k_mem_slab_init(struct k_mem_slab* slab, void* buffer, size_t block_size, uint32_t num_blocks);
// 0; -ENOMEM when none is free (K_NO_WAIT); -EAGAIN on timeout.
int k_mem_slab_alloc(struct k_mem_slab* slab, void** mem, k_timeout_t timeout);
void k_mem_slab_free(struct k_mem_slab* slab, void* mem);
uint32_t k_mem_slab_num_used_get(struct k_mem_slab* slab);
uint32_t k_mem_slab_num_free_get(struct k_mem_slab* slab);

// --- Kernel heap -----------------------------------------------------------------------

void* k_malloc(size_t size);
void* k_calloc(size_t nmemb, size_t size);
void* k_aligned_alloc(size_t align, size_t size);
void k_free(void* ptr);

#ifdef __cplusplus
}
#endif
