// Growable byte buffer, the builder of every piece-by-piece string.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/print.h"

struct vstr_t {
    size_t alloc;   // capacity in bytes
    size_t len;     // bytes used
    char *buf;
    bool fixed_buf; // not owned: may not grow
};

// Allocation goes through m_new/m_renew; growth failure raises MemoryError, growing a
// fixed buffer raises RuntimeError.
void vstr_init(vstr_t *vstr, size_t alloc);
void vstr_init_len(vstr_t *vstr, size_t len);
void vstr_init_fixed_buf(vstr_t *vstr, size_t alloc, char *buf);
void vstr_init_print(vstr_t *vstr, size_t alloc, zv_print_t *print);
void vstr_clear(vstr_t *vstr);
vstr_t *vstr_new(size_t alloc);
void vstr_free(vstr_t *vstr);

inline void vstr_reset(vstr_t *vstr) { vstr->len = 0; }
inline char *vstr_str(vstr_t *vstr) { return vstr->buf; }
inline size_t vstr_len(vstr_t *vstr) { return vstr->len; }

// The capacity a buffer of `needed` bytes gets: ((needed + 16) & ~7) + 8, or 0 when
// that does not fit a size_t.
size_t vstr_grow_size(size_t needed);

char *vstr_extend(vstr_t *vstr, size_t size);   // grow capacity by size; returns the old end
char *vstr_add_len(vstr_t *vstr, size_t len);   // make room for len more bytes and count them
char *vstr_null_terminated_str(vstr_t *vstr);
void vstr_add_byte(vstr_t *vstr, uint8_t v);
void vstr_add_char(vstr_t *vstr, uint32_t chr);  // UTF-8 encoded, up to 0x10ffff
void vstr_add_str(vstr_t *vstr, const char *str);
void vstr_add_strn(vstr_t *vstr, const char *str, size_t len);
void vstr_ins_byte(vstr_t *vstr, size_t byte_pos, uint8_t b);
void vstr_ins_char(vstr_t *vstr, size_t char_pos, uint32_t chr);
void vstr_cut_head_bytes(vstr_t *vstr, size_t bytes_to_cut);
void vstr_cut_tail_bytes(vstr_t *vstr, size_t bytes_to_cut);
void vstr_cut_out_bytes(vstr_t *vstr, size_t byte_pos, size_t bytes_to_cut);
void vstr_printf(vstr_t *vstr, const char *fmt, ...);
