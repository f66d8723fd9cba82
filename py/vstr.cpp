// Growable byte buffer.
#include "py/vstr.h"

#include <cstring>

#include "py/malloc.h"
#include "py/messages.h"
#include "py/runtime_raise.h"

// The result is 17 to 24 bytes more than needed, so a run of small appends does not reallocate
// each time. For needed = 10, 26 rounds down to 24 and the capacity becomes 32.
size_t vstr_grow_size(size_t needed) {
    // ((needed + 16) rounded down to 8) + 8, refusing sizes that wrap on 32 bits.
    if (needed > SIZE_MAX - 24) {
        // Zero signals a size that can't be represented; vstr_set_capacity turns it into an
        // allocation failure.
        return 0;
    }
    return ((needed + 16) & ~size_t(7)) + 8;
}

void vstr_init(vstr_t *vstr, size_t alloc) {
    if (alloc < 1) {
        alloc = 1;
    }
    vstr->alloc = alloc;
    vstr->len = 0;
    vstr->buf = static_cast<char *>(m_malloc_without_collect(alloc));
    vstr->fixed_buf = false;
}

// Sets the length at once but leaves the contents uninitialised, so the caller must fill all len
// bytes. The extra byte lets vstr_null_terminated_str work without growing.
void vstr_init_len(vstr_t *vstr, size_t len) {
    // Without this check len + 1 would wrap to 0 and a tiny buffer would claim a huge length.
    if (len == SIZE_MAX) {
        m_malloc_fail(len);
    }
    vstr_init(vstr, len + 1);
    vstr->len = len;
}

// The caller keeps ownership of buf: clearing or freeing the vstr leaves it alone, and needing
// more than alloc bytes raises RuntimeError.
void vstr_init_fixed_buf(vstr_t *vstr, size_t alloc, char *buf) {
    vstr->alloc = alloc;
    vstr->len = 0;
    vstr->buf = buf;
    vstr->fixed_buf = true;
}

static void vstr_print_strn(void *data, const char *str, size_t len) {
    vstr_add_strn(static_cast<vstr_t *>(data), str, len);
}

// The printer keeps a pointer to vstr, so vstr must outlive print and stay at the same address.
void vstr_init_print(vstr_t *vstr, size_t alloc, zv_print_t *print) {
    vstr_init(vstr, alloc);
    print->data = vstr;
    print->print_strn = vstr_print_strn;
}

void vstr_clear(vstr_t *vstr) {
    if (!vstr->fixed_buf) {
        m_free(vstr->buf);
    }
    vstr->buf = nullptr;
}

vstr_t *vstr_new(size_t alloc) {
    vstr_t *vstr = static_cast<vstr_t *>(m_malloc(sizeof(vstr_t)));
    vstr_init(vstr, alloc);
    return vstr;
}

void vstr_free(vstr_t *vstr) {
    if (vstr != nullptr) {
        if (!vstr->fixed_buf) {
            m_free(vstr->buf);
        }
        m_free(vstr);
    }
}

// Every capacity change passes through here. The buffer may move, so pointers taken into it
// earlier become stale.
static void vstr_set_capacity(vstr_t *vstr, size_t new_alloc) {
    if (vstr->fixed_buf) {
        zv_raise_msg(&zv_type_RuntimeError, nullptr);
    }
    if (new_alloc == 0) {
        m_malloc_fail(SIZE_MAX);
    }
    char *new_buf = static_cast<char *>(m_realloc_maybe(vstr->buf, new_alloc, true));
    if (new_buf == nullptr) {
        m_malloc_fail(new_alloc);
    }
    // The fields change only once the reallocation has succeeded, so alloc and buf keep describing
    // the same block.
    vstr->alloc = new_alloc;
    vstr->buf = new_buf;
}

// Adds exactly size bytes of capacity, without the rounding of vstr_grow_size, and returns the end
// of the text. The length stays as it was.
char *vstr_extend(vstr_t *vstr, size_t size) {
    if (size > SIZE_MAX - vstr->alloc) {
        m_malloc_fail(SIZE_MAX);
    }
    vstr_set_capacity(vstr, vstr->alloc + size);
    return vstr->buf + vstr->len;
}

// Room for `extra` more bytes; growth follows the capacity rule.
static void vstr_ensure_extra(vstr_t *vstr, size_t extra) {
    // Tested first because len + extra could wrap and pass the capacity test below.
    if (extra > SIZE_MAX - vstr->len) {
        if (vstr->fixed_buf) {
            zv_raise_msg(&zv_type_RuntimeError, nullptr);
        }
        m_malloc_fail(SIZE_MAX);
    }
    if (vstr->len + extra > vstr->alloc) {
        vstr_set_capacity(vstr, vstr_grow_size(vstr->len + extra));
    }
}

// Counts the new bytes as content before they are written; the caller must fill them through the
// returned pointer before the buffer grows again.
char *vstr_add_len(vstr_t *vstr, size_t len) {
    vstr_ensure_extra(vstr, len);
    char *p = vstr->buf + vstr->len;
    vstr->len += len;
    return p;
}

char *vstr_null_terminated_str(vstr_t *vstr) {
    // Only grow when there is no room for the NUL; a full fixed buffer raises.
    if (vstr->len >= vstr->alloc) {
        vstr_ensure_extra(vstr, 1);
    }
    // The NUL is not counted in len, so the next append overwrites it.
    vstr->buf[vstr->len] = '\0';
    return vstr->buf;
}

void vstr_add_byte(vstr_t *vstr, uint8_t b) {
    *vstr_add_len(vstr, 1) = char(b);
}

void vstr_add_char(vstr_t *vstr, uint32_t c) {
    char buf[4];
    size_t n;
    if (c < 0x80) {
        buf[0] = char(c);
        n = 1;
    } else if (c < 0x800) {
        buf[0] = char(0xc0 | (c >> 6));
        buf[1] = char(0x80 | (c & 0x3f));
        n = 2;
    } else if (c < 0x10000) {
        // Three-byte UTF-8 form: 0x20ac gives 0xe2, 0x82, 0xac.
        buf[0] = char(0xe0 | (c >> 12));
        buf[1] = char(0x80 | ((c >> 6) & 0x3f));
        buf[2] = char(0x80 | (c & 0x3f));
        n = 3;
    } else {
        if (c > 0x10ffff) {
            c = 0xfffd;  // not a code point: the replacement character keeps the text valid
            // Recurses only once, since 0xfffd takes the three-byte branch.
            vstr_add_char(vstr, c);
            return;
        }
        buf[0] = char(0xf0 | (c >> 18));
        buf[1] = char(0x80 | ((c >> 12) & 0x3f));
        buf[2] = char(0x80 | ((c >> 6) & 0x3f));
        buf[3] = char(0x80 | (c & 0x3f));
        n = 4;
    }
    vstr_add_strn(vstr, buf, n);
}

void vstr_add_str(vstr_t *vstr, const char *str) {
    vstr_add_strn(vstr, str, std::strlen(str));
}

void vstr_add_strn(vstr_t *vstr, const char *str, size_t len) {
    if (len == 0) {
        return;
    }
    char *p = vstr_add_len(vstr, len);
    std::memmove(p, str, len);
}

// Opens a gap of byte_len bytes and returns its start, which the caller must fill. A position past
// the end is clamped, making the insert an append.
static char *vstr_ins_blank_bytes(vstr_t *vstr, size_t byte_pos, size_t byte_len) {
    size_t l = vstr->len;
    if (byte_pos > l) {
        byte_pos = l;
    }
    if (byte_len > 0) {
        vstr_ensure_extra(vstr, byte_len);
        // The tail overlaps its destination, hence memmove; buf is read after the growth because
        // it may have moved.
        std::memmove(vstr->buf + byte_pos + byte_len, vstr->buf + byte_pos, l - byte_pos);
        vstr->len += byte_len;
    }
    return vstr->buf + byte_pos;
}

void vstr_ins_byte(vstr_t *vstr, size_t byte_pos, uint8_t b) {
    *vstr_ins_blank_bytes(vstr, byte_pos, 1) = char(b);
}

void vstr_ins_char(vstr_t *vstr, size_t char_pos, uint32_t chr) {
    char enc[8];
    vstr_t tmp;
    // Encoding into a stack buffer first gives the byte count needed to size the gap.
    vstr_init_fixed_buf(&tmp, sizeof(enc), enc);
    vstr_add_char(&tmp, chr);
    char *p = vstr_ins_blank_bytes(vstr, char_pos, tmp.len);
    std::memcpy(p, enc, tmp.len);
}

void vstr_cut_head_bytes(vstr_t *vstr, size_t bytes_to_cut) {
    vstr_cut_out_bytes(vstr, 0, bytes_to_cut);
}

void vstr_cut_tail_bytes(vstr_t *vstr, size_t len) {
    vstr->len = len > vstr->len ? 0 : vstr->len - len;
}

void vstr_cut_out_bytes(vstr_t *vstr, size_t byte_pos, size_t bytes_to_cut) {
    if (byte_pos >= vstr->len) {
        return;
    }
    // Comparing with the remaining length avoids overflow in byte_pos + bytes_to_cut. Cutting 2
    // bytes at 1 from "abcdef" moves "def" down and leaves "adef".
    if (bytes_to_cut >= vstr->len - byte_pos) {
        vstr->len = byte_pos;
    } else {
        std::memmove(vstr->buf + byte_pos, vstr->buf + byte_pos + bytes_to_cut,
                     vstr->len - byte_pos - bytes_to_cut);
        vstr->len -= bytes_to_cut;
    }
}

void vstr_printf(vstr_t *vstr, const char *fmt, ...) {
    // Formatted pieces are appended through the callback, after any text already present.
    zv_print_t print = {vstr, vstr_print_strn};
    va_list ap;
    va_start(ap, fmt);
    zv_vprintf(&print, fmt, ap);
    va_end(ap);
}
