// Interned strings: each distinct byte string stored once, named by a small number.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/config.h"

typedef size_t qstr;
typedef uint8_t qstr_hash_t;
typedef uint8_t qstr_len_t;

#define QSTR_MAX_LEN (255)  // the length is one byte

// The numbers of every built-in string: ZV_QSTR_NULL (0), ZV_QSTR_ (1, the empty
// string), ZV_QSTR___init__, ZV_QSTR_append, ..., ZV_QSTR_number_of.
#include "qstrdefs.generated.h"  // in the build tree's genhdr/

struct qstr_pool_t {
    const qstr_pool_t *prev;
    size_t total_prev_len : 31;  // qstr of this pool's first entry
    size_t is_sorted : 1;        // ascending byte order: binary search allowed
    size_t alloc;
    size_t len;
    qstr_hash_t *hashes;
    qstr_len_t *lengths;
    const char *qstrs[];
};

extern const qstr_pool_t zv_qstr_const_pool_static;
extern const qstr_pool_t zv_qstr_const_pool;

void qstr_init();
void qstr_reset();  // forget every run-time string (end of a run)

size_t qstr_compute_hash(const uint8_t *data, size_t len);
qstr qstr_find_strn(const char *str, size_t str_len);  // 0 when not interned
qstr qstr_from_str(const char *str);
qstr qstr_from_strn(const char *str, size_t len);  // RuntimeError above 255 bytes

size_t qstr_hash_runtime(qstr q);
// Inline for the built-in pools: map lookups hash qstr keys on every probe sequence.
inline size_t qstr_hash(qstr q) {
    const size_t n_static = zv_qstr_const_pool_static.len;
    if (q < n_static) {
        return zv_qstr_const_pool_static.hashes[q];
    }
    if (q - n_static < zv_qstr_const_pool.len) {
        return zv_qstr_const_pool.hashes[q - n_static];
    }
    return qstr_hash_runtime(q);
}
const char *qstr_str(qstr q);
size_t qstr_len(qstr q);
const uint8_t *qstr_data(qstr q, size_t *len);

// A qstr for a 16-bit field (type names, compiled-code tables): RuntimeError when the
// number does not fit, never a silent truncation.
uint16_t qstr_to_u16(qstr q);

// Number of interned strings (built-in and run-time) and the bytes they use.
void qstr_pool_info(size_t *n_pool, size_t *n_qstr, size_t *n_str_data_bytes, size_t *n_total_bytes);
