// Interned strings: two built-in pools in flash, run-time pools on the heap.
#include "py/qstr.h"

#include <cstdlib>
#include <cstring>

#include "py/gc.h"
#include "py/malloc.h"
#include "py/messages.h"
#include "py/runtime_raise.h"
#include "py/state.h"

#include "qstrdata.generated.h"

// Interns byte strings: each gets a small number that is its position in a chain of pools, linked
// from newest to oldest. A lookup hashes the text and walks the chain; only a miss copies the
// bytes into a shared heap chunk and appends an entry, opening a pool of twice the capacity when
// the last is full. Reading a number back walks the same chain by total_prev_len. The last pool
// and chunk are runtime roots and the chunk counters plain statics, so qstr_init resets all four
// together.
static_assert(ZORVIN_QSTR_BYTES_IN_HASH == 1 && ZORVIN_QSTR_BYTES_IN_LEN == 1);
static_assert(ZV_QSTR_POOL_STATIC_LEN == 217, "the static pool order is a compatibility contract");
static_assert(ZV_QSTR_number_of < (1u << 16), "built-in qstrs are stored in 16-bit fields");

namespace {
qstr_hash_t static_hashes[] = {ZV_QSTR_POOL_STATIC_HASHES};
qstr_len_t static_lengths[] = {ZV_QSTR_POOL_STATIC_LENGTHS};
#if ZV_QSTR_POOL_SORTED_LEN > 0
qstr_hash_t sorted_hashes[] = {ZV_QSTR_POOL_SORTED_HASHES};
qstr_len_t sorted_lengths[] = {ZV_QSTR_POOL_SORTED_LENGTHS};
#else
// With no sorted strings the pool has length 0, and qstr_find_strn skips such a pool before
// touching these null arrays.
qstr_hash_t *const sorted_hashes = nullptr;
qstr_len_t *const sorted_lengths = nullptr;
#endif
}  // namespace

// The arrays are read-only; the pool type shares its layout with run-time pools.
#if defined(__clang__)
// clang refuses to initialise a flexible array: each pool is a complete record of the
// same layout and the pool's name is an alias of it.
namespace {
// Mirrors qstr_pool_t field by field, with a sized array in place of the flexible one.
template <size_t N>
struct const_pool_record_t {
    const qstr_pool_t *prev;
    size_t total_prev_len : 31;
    size_t is_sorted : 1;
    size_t alloc;
    size_t len;
    qstr_hash_t *hashes;
    qstr_len_t *lengths;
    const char *qstrs[N > 0 ? N : 1];
};
// A field changed in qstr_pool_t alone would shift qstrs or the size; these checks then stop the
// build before the alias can read a wrong layout.
static_assert(offsetof(const_pool_record_t<1>, qstrs) == offsetof(qstr_pool_t, qstrs));
static_assert(sizeof(const_pool_record_t<2>) == sizeof(qstr_pool_t) + 2 * sizeof(const char *));
}  // namespace
#define ZV_CONST_POOL_(sym, n, ...) \
    [[maybe_unused]] static const const_pool_record_t<n> sym##_record_ __asm__(#sym "_record_") = __VA_ARGS__; \
    extern const qstr_pool_t sym __attribute__((alias(#sym "_record_")))
#else
#define ZV_CONST_POOL_(sym, n, ...) const qstr_pool_t sym = __VA_ARGS__
#endif

ZV_CONST_POOL_(zv_qstr_const_pool_static, ZV_QSTR_POOL_STATIC_LEN,
    {nullptr, 0, 0, ZORVIN_ALLOC_QSTR_ENTRIES_INIT, ZV_QSTR_POOL_STATIC_LEN, static_hashes, static_lengths,
     {ZV_QSTR_POOL_STATIC_STRINGS}});

// Numbers here start at 217, right after the static pool. Interning appends to the last pool while
// len is below alloc, so alloc must not exceed len here: the write would go to read-only data.
ZV_CONST_POOL_(zv_qstr_const_pool, ZV_QSTR_POOL_SORTED_LEN,
    {&zv_qstr_const_pool_static, ZV_QSTR_POOL_STATIC_LEN, 1, ZORVIN_ALLOC_QSTR_ENTRIES_INIT,
     ZV_QSTR_POOL_SORTED_LEN, sorted_hashes, sorted_lengths, {ZV_QSTR_POOL_SORTED_STRINGS}});

// The chunk size and fill are plain numbers, not roots; the pool and chunk pointers
// live in the runtime state's root words.
static size_t qstr_last_alloc;
static size_t qstr_last_used;

static const qstr_pool_t *get_last_pool() { return static_cast<const qstr_pool_t *>(ZV_STATE_ROOTS(qstr_last_pool)); }
static void set_last_pool(const qstr_pool_t *p) { ZV_STATE_ROOTS(qstr_last_pool) = const_cast<qstr_pool_t *>(p); }
#define QSTR_LAST_CHUNK (*reinterpret_cast<char **>(&ZV_STATE_ROOTS(qstr_last_chunk)))

// Keeps the low byte of a multiply-and-xor hash. For "a", 5381 * 33 = 177573, and xor with 97
// leaves a low byte of 196.
size_t qstr_compute_hash(const uint8_t *data, size_t len) {
    uint32_t h = 5381;
    for (const uint8_t *top = data + len; data < top; ++data) {
        h = (h * 33) ^ *data;
    }
    h &= 0xff;
    // 0 marks a str object whose hash is not computed yet.
    return h == 0 ? 1 : h;
}

void qstr_init() {
    set_last_pool(&zv_qstr_const_pool);
    QSTR_LAST_CHUNK = nullptr;
    qstr_last_alloc = 0;
    qstr_last_used = 0;
}

void qstr_reset() { qstr_init(); }

static const qstr_pool_t *last_pool() {
    const qstr_pool_t *p = get_last_pool();
    return p != nullptr ? p : &zv_qstr_const_pool;
}

// Turns *q from a global number into an index within the returned pool: with 217 static entries,
// 220 becomes index 3 of the next pool.
static const qstr_pool_t *find_qstr(qstr *q) {
    // Walk back until a pool holds q; an unknown number is a firmware bug.
    for (const qstr_pool_t *pool = last_pool(); pool != nullptr; pool = pool->prev) {
        if (*q >= pool->total_prev_len) {
            *q -= pool->total_prev_len;
            // Pool ranges are contiguous, so a number past this end was never handed out and no
            // older pool can hold it.
            if (*q >= pool->len) {
                break;
            }
            return pool;
        }
    }
    std::abort();
}

qstr qstr_find_strn(const char *str, size_t str_len) {
    if (str_len == 0) {
        return ZV_QSTR_;
    }
    size_t h = qstr_compute_hash(reinterpret_cast<const uint8_t *>(str), str_len);
    for (const qstr_pool_t *pool = last_pool(); pool != nullptr; pool = pool->prev) {
        if (pool->len == 0) {
            continue;
        }
        size_t lo = 0;
        size_t hi = pool->len - 1;
        // Narrows the range to two neighbours without testing equality; an unsorted pool keeps its
        // full range for the scan below.
        if (pool->is_sorted) {
            while (hi - lo > 1) {
                size_t mid = (lo + hi) / 2;
                // Only str_len bytes count, so a longer entry with the same prefix compares equal
                // and moves hi down, towards the exact one that sorts before it.
                if (std::strncmp(str, pool->qstrs[mid], str_len) > 0) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
        }
        for (size_t at = lo; at <= hi; ++at) {
            if (pool->hashes[at] == h && pool->lengths[at] == str_len &&
                std::memcmp(pool->qstrs[at], str, str_len) == 0) {
                return pool->total_prev_len + at;
            }
        }
    }
    return 0;
}

qstr qstr_from_str(const char *str) { return qstr_from_strn(str, std::strlen(str)); }

// A new pool of twice the last one's capacity, or null.
static qstr_pool_t *new_pool(const qstr_pool_t *prev) {
    size_t new_alloc = prev->alloc * 2;
    // The 2 is one hash byte plus one length byte per entry. Dividing here keeps the
    // multiplication below from overflowing.
    if (new_alloc > (SIZE_MAX - sizeof(qstr_pool_t)) / (sizeof(char *) + 2)) {
        return nullptr;
    }
    size_t bytes = sizeof(qstr_pool_t) + new_alloc * (sizeof(char *) + 2);
    auto *pool = static_cast<qstr_pool_t *>(m_malloc_maybe(bytes));
    if (pool == nullptr) {
        return nullptr;
    }
    // One block holds three arrays: string pointers, hashes, lengths. With 20 entries and 4-byte
    // pointers, the hashes begin 80 bytes after qstrs and the lengths at 100.
    pool->hashes = reinterpret_cast<qstr_hash_t *>(&pool->qstrs[new_alloc]);
    pool->lengths = pool->hashes + new_alloc;
    pool->prev = prev;
    pool->total_prev_len = prev->total_prev_len + prev->len;
    pool->is_sorted = 0;
    pool->alloc = new_alloc;
    pool->len = 0;
    return pool;
}

qstr qstr_from_strn(const char *str, size_t len) {
    qstr q = qstr_find_strn(str, len);
    if (q != 0) {
        return q;
    }
    if (len > QSTR_MAX_LEN) {
        zv_raise_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("name too long"));
    }
    const qstr_pool_t *tail = last_pool();
    if (tail->total_prev_len + tail->len >= ZV_OBJ_QSTR_LIMIT) {
        // The number would not fit the object word: refuse rather than wrap.
        zv_raise_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("too many names"));
    }
    size_t n = len + 1;
    char *chunk = QSTR_LAST_CHUNK;
    if (chunk != nullptr && qstr_last_used + n > qstr_last_alloc) {
        // The result serves only as yes or no: the chunk must grow where it is, because earlier
        // entries point into it.
        char *grown = static_cast<char *>(m_realloc_maybe(chunk, qstr_last_alloc + n, false));
        if (grown != nullptr) {
            qstr_last_alloc += n;
        } else {
            // Give back the unused tail and start a fresh chunk.
            (void)m_realloc_maybe(chunk, qstr_last_used, false);
            QSTR_LAST_CHUNK = nullptr;
            chunk = nullptr;
        }
    }
    if (chunk == nullptr) {
        size_t al = n < ZORVIN_ALLOC_QSTR_CHUNK_INIT ? ZORVIN_ALLOC_QSTR_CHUNK_INIT : n;
        chunk = static_cast<char *>(m_malloc_maybe_without_collect(al));
        if (chunk == nullptr) {
            // The roomier chunk was refused, so ask once more for exactly this string and its NUL.
            al = n;
            chunk = static_cast<char *>(m_malloc_maybe_without_collect(al));
            if (chunk == nullptr) {
                m_malloc_fail(n);
            }
        }
        QSTR_LAST_CHUNK = chunk;
        qstr_last_alloc = al;
        qstr_last_used = 0;
    }
    char *stored = chunk + qstr_last_used;
    std::memcpy(stored, str, len);
    stored[len] = '\0';
    qstr_last_used += n;

    size_t hash = qstr_compute_hash(reinterpret_cast<const uint8_t *>(stored), len);

    const qstr_pool_t *last = last_pool();
    if (last->len >= last->alloc) {
        qstr_pool_t *pool = new_pool(last);
        if (pool == nullptr) {
            // The chunk is dropped so it cannot be left half-accounted.
            QSTR_LAST_CHUNK = nullptr;
            m_malloc_fail(sizeof(qstr_pool_t) + last->alloc * 2 * (sizeof(char *) + 2));
        }
        set_last_pool(pool);
        last = pool;
    }
    // Run-time pools are heap objects; only the built-in ones are read-only.
    auto *pool = const_cast<qstr_pool_t *>(last);
    // Entries never move and numbers only go up, so a qstr stays valid until qstr_init starts
    // over.
    size_t at = pool->len++;
    pool->hashes[at] = qstr_hash_t(hash);
    pool->lengths[at] = qstr_len_t(len);
    pool->qstrs[at] = stored;
    return pool->total_prev_len + at;
}

size_t qstr_hash_runtime(qstr q) {
    const qstr_pool_t *pool = find_qstr(&q);
    return pool->hashes[q];
}

size_t qstr_len(qstr q) {
    const qstr_pool_t *pool = find_qstr(&q);
    return pool->lengths[q];
}

const char *qstr_str(qstr q) {
    const qstr_pool_t *pool = find_qstr(&q);
    return pool->qstrs[q];
}

const uint8_t *qstr_data(qstr q, size_t *len) {
    const qstr_pool_t *pool = find_qstr(&q);
    *len = pool->lengths[q];
    return reinterpret_cast<const uint8_t *>(pool->qstrs[q]);
}

void qstr_pool_info(size_t *n_pool, size_t *n_qstr, size_t *n_str_data_bytes, size_t *n_total_bytes) {
    *n_pool = 0;
    *n_qstr = 0;
    *n_str_data_bytes = 0;
    *n_total_bytes = 0;
    // Stops at the built-in sorted pool, so the totals cover run-time pools only.
    for (const qstr_pool_t *pool = last_pool(); pool != nullptr && pool != &zv_qstr_const_pool;
         pool = pool->prev) {
        *n_pool += 1;
        *n_qstr += pool->len;
        // The extra byte per string is its NUL; unused chunk space is not counted.
        for (size_t i = 0; i < pool->len; ++i) {
            *n_str_data_bytes += pool->lengths[i] + 1;
        }
        *n_total_bytes += sizeof(qstr_pool_t) + pool->alloc * (sizeof(char *) + 2);
    }
    *n_total_bytes += *n_str_data_bytes;
}

uint16_t qstr_to_u16(qstr q) {
    if (q > 0xffff) {
        zv_raise_msg(&zv_type_RuntimeError, ZV_ERROR_TEXT("too many names"));
    }
    return uint16_t(q);
}
