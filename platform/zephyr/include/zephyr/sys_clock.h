// Kernel time: ticks, timeouts and time points. The board's kernel clock runs at
// 32768 ticks per second.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The conversions below spell out 32768, so a different rate here must be carried into them too.
#define CONFIG_SYS_CLOCK_TICKS_PER_SEC 32768
#define CONFIG_SYS_CLOCK_HW_CYCLES_PER_SEC 32768
#define CONFIG_TIMEOUT_64BIT 1

typedef int64_t k_ticks_t;

typedef struct {
    k_ticks_t ticks;
} k_timeout_t;

#define K_TICKS_FOREVER ((k_ticks_t)-1)

#ifdef __cplusplus
#define Z_TIMEOUT_TICKS(t) (k_timeout_t{(k_ticks_t)(t)})
#else
#define Z_TIMEOUT_TICKS(t) ((k_timeout_t){.ticks = (k_ticks_t)(t)})
#endif

// Absolute deadlines are stored below K_TICKS_FOREVER: ticks = -2 - deadline.
#define Z_TICK_ABS(t) (K_TICKS_FOREVER - 1 - (t))
// Negative covers two cases: -1 is forever, and -2 or less is an absolute deadline, such as 100
// stored as -102. A false result alone does not mean absolute.
#define Z_IS_TIMEOUT_RELATIVE(timeout) ((timeout).ticks >= 0)

// K_TICKS(-1) has to become no wait, since an unclamped -1 would read as forever.
#define Z_NONNEG(v) (((v) > 0) ? (v) : 0)
// Durations round up to whole ticks, so a wait never ends early.
#define Z_MS_TO_TICKS_CEIL(ms) \
    ((k_ticks_t)((((uint64_t)Z_NONNEG(ms)) * 32768u + 999u) / 1000u))
#define Z_US_TO_TICKS_CEIL(us) \
    ((k_ticks_t)((((uint64_t)Z_NONNEG(us)) * 32768u + 999999u) / 1000000u))

#define K_NO_WAIT Z_TIMEOUT_TICKS(0)
#define K_FOREVER Z_TIMEOUT_TICKS(K_TICKS_FOREVER)
#define K_TICKS(t) Z_TIMEOUT_TICKS(Z_NONNEG(t))
// K_MSEC(10) is (327680 + 999) / 1000 = 328 ticks, just over 10 ms.
#define K_MSEC(ms) Z_TIMEOUT_TICKS(Z_MS_TO_TICKS_CEIL(ms))
#define K_USEC(us) Z_TIMEOUT_TICKS(Z_US_TO_TICKS_CEIL(us))
#define K_SECONDS(s) K_MSEC((s) * 1000)
#define K_MINUTES(m) K_SECONDS((m) * 60)
// Hours, minutes and seconds multiply in the argument's own type before the 64-bit conversion, so
// a 32-bit int h can be at most 596.
#define K_HOURS(h) K_MINUTES((h) * 60)
#define K_TIMEOUT_ABS_TICKS(t) Z_TIMEOUT_TICKS(Z_TICK_ABS((k_ticks_t)Z_NONNEG(t)))
#define K_TIMEOUT_ABS_MS(t) K_TIMEOUT_ABS_TICKS(Z_MS_TO_TICKS_CEIL(t))
#define K_TIMEOUT_ABS_US(t) K_TIMEOUT_ABS_TICKS(Z_US_TO_TICKS_CEIL(t))
#define K_TIMEOUT_EQ(a, b) ((a).ticks == (b).ticks)

static inline uint64_t k_ms_to_ticks_ceil64(uint64_t ms) { return (ms * 32768u + 999u) / 1000u; }
// The result is cut to 32 bits: 131072000 ms is 2^32 ticks and returns 0.
static inline uint32_t k_ms_to_ticks_ceil32(uint32_t ms) { return (uint32_t)k_ms_to_ticks_ceil64(ms); }
static inline uint64_t k_us_to_ticks_ceil64(uint64_t us) { return (us * 32768u + 999999u) / 1000000u; }
// Rounding down undoes the rounding up above: 1 ms becomes 33 ticks, and 33000 / 32768 is 1 ms
// again.
static inline uint64_t k_ticks_to_ms_floor64(uint64_t t) { return t * 1000u / 32768u; }
static inline uint32_t k_ticks_to_ms_floor32(uint32_t t) { return (uint32_t)k_ticks_to_ms_floor64(t); }
static inline uint64_t k_ticks_to_ms_ceil64(uint64_t t) { return (t * 1000u + 32767u) / 32768u; }
static inline uint64_t k_ticks_to_us_floor64(uint64_t t) { return t * 1000000u / 32768u; }
static inline uint64_t k_ticks_to_us_ceil64(uint64_t t) { return (t * 1000000u + 32767u) / 32768u; }
// Cycles and ticks share one rate here, so the tick conversion serves for both.
static inline uint64_t k_cyc_to_ms_floor64(uint64_t c) { return k_ticks_to_ms_floor64(c); }

// A point in kernel time: UINT64_MAX never comes, 0 has always passed.
typedef struct {
    uint64_t tick;
} k_timepoint_t;

k_timepoint_t sys_timepoint_calc(k_timeout_t timeout);
k_timeout_t sys_timepoint_timeout(k_timepoint_t timepoint);

static inline int sys_timepoint_cmp(k_timepoint_t a, k_timepoint_t b) {
    if (a.tick == b.tick) return 0;
    return a.tick < b.tick ? -1 : 1;
}

static inline bool sys_timepoint_expired(k_timepoint_t timepoint) {
    // Relies on sys_timepoint_timeout giving exactly zero ticks once the point has passed.
    return K_TIMEOUT_EQ(sys_timepoint_timeout(timepoint), K_NO_WAIT);
}

int64_t sys_clock_tick_get(void);
static inline uint32_t sys_clock_hw_cycles_per_sec(void) { return CONFIG_SYS_CLOCK_HW_CYCLES_PER_SEC; }

#ifdef __cplusplus
}
#endif
