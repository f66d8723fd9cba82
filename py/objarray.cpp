// bytearray and memoryview over one record: packed bytes, the buffer protocol.
#include "py/objarray.h"
#include "py/objslice.h"

#include <cstring>

#include "py/argcheck.h"
#include "py/malloc.h"
#include "py/objfun.h"
#include "py/runtime.h"

namespace {

bool is_view(const zv_obj_array_t *a) { return a->base.type == &zv_type_memoryview; }

// A view of a C buffer reaches it through this record, which every view derived from
// it shares: one release cuts them all off.
struct fixed_anchor_t {
    byte *buf;
};

bool is_fixed(const zv_obj_array_t *a) { return is_view(a) && (a->typecode & 0x7f) == ZV_OBJ_ARRAY_TYPECODE_FIXED; }

bool is_released(const zv_obj_array_t *a) {
    if (!is_view(a)) {
        return false;
    }
    unsigned code = a->typecode & 0x7f;
    return code == ZV_OBJ_ARRAY_TYPECODE_RELEASED ||
           (code == ZV_OBJ_ARRAY_TYPECODE_FIXED && static_cast<const fixed_anchor_t *>(a->items)->buf == nullptr);
}

void check_not_released(const zv_obj_array_t *a) {
    if (is_released(a)) {
        zv_raise_ValueError(ZV_ERROR_TEXT("operation forbidden on released memoryview object"));
    }
}

byte *array_bytes(zv_obj_array_t *a) {
    if (!is_view(a)) {
        return static_cast<byte *>(a->items);
    }
    byte *base = is_fixed(a) ? static_cast<fixed_anchor_t *>(a->items)->buf : static_cast<byte *>(a->items);
    return base + a->free;
}

zv_obj_array_t *array_new(const zv_obj_type_t *type, size_t n) {
    auto *a = zv_obj_malloc<zv_obj_array_t>(type);
    a->typecode = ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY;
    a->free = 0;
    a->len = n;
    // Never null, so that the memory calls below see a valid pointer even for 0 bytes.
    a->items = m_malloc_without_collect(n > 0 ? n : 1);
    return a;
}

// str and bytes expose their bytes even where their type has no buffer slot yet.
bool buffer_of(zv_obj_t o, zv_buffer_info_t *info, unsigned flags) {
    if ((flags & ZV_BUFFER_WRITE) == 0 && zv_obj_is_str_or_bytes(o)) {
        size_t len;
        info->buf = const_cast<byte *>(zv_obj_str_get_data(o, &len));
        info->len = len;
        info->typecode = 'B';
        return true;
    }
    return zv_get_buffer(o, info, flags);
}

// Grows by 8 items at a time, as the arrays of this system do.
void array_append_bytes(zv_obj_array_t *a, const byte *src, size_t n) {
    if (n == 0) {
        return;
    }
    if (a->free < n) {
        size_t extra = n <= 8 ? 8 : n;
        if (a->len > SIZE_MAX - extra) {
            m_malloc_fail(SIZE_MAX);
        }
        // src may lie in our own storage: keep its offset across the move.
        const byte *old = static_cast<const byte *>(a->items);
        bool own = src >= old && src < old + a->len;
        size_t src_off = size_t(src - old);
        a->items = m_realloc(a->items, a->len + extra);
        std::memset(static_cast<byte *>(a->items) + a->len, 0, extra);
        a->free = uint32_t(extra);
        if (own) {
            src = static_cast<const byte *>(a->items) + src_off;
        }
    }
    std::memmove(static_cast<byte *>(a->items) + a->len, src, n);
    a->len += n;
    a->free -= uint32_t(n);
}

byte byte_value(zv_obj_t v) {
    zv_int_t i = zv_obj_get_int_saturated(v);
    if (i < 0 || i > 255) {
        zv_raise_ValueError(ZV_ERROR_TEXT("byte must be in range(0, 256)"));
    }
    return byte(i);
}

void array_extend_from(zv_obj_array_t *a, zv_obj_t src) {
    zv_buffer_info_t info;
    if (buffer_of(src, &info, ZV_BUFFER_READ) && !zv_obj_is_str(src)) {
        array_append_bytes(a, static_cast<const byte *>(info.buf), info.len);
        return;
    }
    if (zv_obj_is_str(src)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("expected an iterable of ints, not str"));
    }
    zv_obj_iter_buf_t buf;
    zv_obj_t it = zv_getiter(src, &buf);
    for (zv_obj_t x; (x = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
        byte b = byte_value(x);
        array_append_bytes(a, &b, 1);
    }
}

zv_obj_t bytearray_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    zv_arg_check_num(n_args, n_kw, 0, 3, false);
    if (n_args == 0) {
        return zv_obj_from_ptr(array_new(&zv_type_bytearray, 0));
    }
    zv_obj_t src = args[0];
    zv_buffer_info_t src_info;
    zv_obj_t count = zv_obj_is_str(src) || zv_get_buffer(src, &src_info, ZV_BUFFER_READ) ? ZV_OBJ_NULL
                                                                                       : zv_obj_index_maybe(src);
    if (count != ZV_OBJ_NULL) {
        if (n_args > 1) {
            zv_raise_TypeError(ZV_ERROR_TEXT("wrong number or type of arguments"));
        }
        zv_int_t n = zv_obj_get_int(count);
        if (n < 0) {
            zv_raise_ValueError(ZV_ERROR_TEXT("negative count"));
        }
        return zv_obj_from_ptr(array_new(&zv_type_bytearray, size_t(n)));
    }
    if (zv_obj_is_str(src)) {
        if (n_args == 1) {
            zv_raise_TypeError(ZV_ERROR_TEXT("string argument without an encoding"));
        }
        size_t len;
        const byte *d = zv_obj_str_get_data(src, &len);
        return zv_obj_new_bytearray(len, d);
    }
    zv_obj_array_t *a = array_new(&zv_type_bytearray, 0);
    array_extend_from(a, src);
    return zv_obj_from_ptr(a);
}

zv_obj_t memoryview_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    (void)type;
    zv_arg_check_num(n_args, n_kw, 1, 1, false);
    zv_obj_t src = args[0];
    if (zv_obj_is_type(src, &zv_type_memoryview)) {
        auto *other = zv_obj_to_ptr<zv_obj_array_t>(src);
        check_not_released(other);
        auto *v = zv_obj_malloc<zv_obj_array_t>(&zv_type_memoryview);
        *v = *other;
        return zv_obj_from_ptr(v);
    }
    zv_buffer_info_t info;
    if (!buffer_of(src, &info, ZV_BUFFER_READ)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("object with buffer protocol required"));
    }
    zv_buffer_info_t winfo;
    bool writable = !zv_obj_is_str_or_bytes(src) && zv_get_buffer(src, &winfo, ZV_BUFFER_RW);
    return zv_obj_new_memoryview(uint8_t('B' | (writable ? ZV_OBJ_ARRAY_TYPECODE_FLAG_RW : 0)), info.len, info.buf);
}

void bytearray_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(o);
    zv_print_str(print, "bytearray(b");
    zv_str_print_quoted(print, a->len > 0 ? static_cast<const byte *>(a->items) : reinterpret_cast<const byte *>(""), a->len, true);
    zv_print_str(print, ")");
}

void memoryview_print(const zv_print_t *print, zv_obj_t o, zv_print_kind_t kind) {
    (void)kind;
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(o);
    zv_printf(print, is_released(a) ? "<released memory at %p>" : "<memory at %p>", o);
}

zv_obj_t array_unary_op(zv_unary_op_t op, zv_obj_t o) {
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(o);
    switch (op) {
        case ZV_UNARY_OP_BOOL:
            check_not_released(a);
            return zv_obj_new_bool(a->len != 0);
        case ZV_UNARY_OP_LEN:
            check_not_released(a);
            return zv_obj_new_small_int(zv_int_t(a->len));
        default:
            return ZV_OBJ_NULL;
    }
}

int array_get_buffer(zv_obj_t o, zv_buffer_info_t *info, unsigned flags) {
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(o);
    if (is_view(a)) {
        if (is_released(a)) {
            return 1;
        }
        if ((flags & ZV_BUFFER_WRITE) && (a->typecode & ZV_OBJ_ARRAY_TYPECODE_FLAG_RW) == 0) {
            return 1;
        }
    }
    info->buf = array_bytes(a);
    info->len = a->len;
    info->typecode = !is_view(a) ? ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY : is_fixed(a) ? 'B' : int(a->typecode & 0x7f);
    return 0;
}

bool bytes_find(const byte *hay, size_t hlen, const byte *needle, size_t nlen) {
    if (nlen == 0) {
        return true;
    }
    for (size_t i = 0; i + nlen <= hlen; ++i) {
        if (std::memcmp(hay + i, needle, nlen) == 0) {
            return true;
        }
    }
    return false;
}

zv_obj_t array_binary_op(zv_binary_op_t op, zv_obj_t lhs, zv_obj_t rhs) {
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(lhs);
    check_not_released(a);
    zv_buffer_info_t rinfo;
    switch (op) {
        case ZV_BINARY_OP_ADD:
        case ZV_BINARY_OP_INPLACE_ADD: {
            if (is_view(a)) {
                return ZV_OBJ_NULL;
            }
            if (!buffer_of(rhs, &rinfo, ZV_BUFFER_READ) || zv_obj_is_str(rhs)) {
                zv_raise_TypeError(ZV_ERROR_TEXT("can't concat bytearray with this type"));
            }
            if (op == ZV_BINARY_OP_INPLACE_ADD) {
                array_append_bytes(a, static_cast<const byte *>(rinfo.buf), rinfo.len);
                return lhs;
            }
            if (a->len > SIZE_MAX - rinfo.len) {
                m_malloc_fail(SIZE_MAX);
            }
            zv_obj_array_t *r = array_new(&zv_type_bytearray, a->len + rinfo.len);
            if (a->len > 0) {
                std::memcpy(r->items, a->items, a->len);
            }
            if (rinfo.len > 0) {
                std::memcpy(static_cast<byte *>(r->items) + a->len, rinfo.buf, rinfo.len);
            }
            return zv_obj_from_ptr(r);
        }
        case ZV_BINARY_OP_MULTIPLY:
        case ZV_BINARY_OP_REVERSE_MULTIPLY:
        case ZV_BINARY_OP_INPLACE_MULTIPLY: {
            // A view never owns or resizes its storage.
            zv_obj_t times = zv_obj_is_float(rhs) ? ZV_OBJ_NULL : zv_obj_index_maybe(rhs);
            if (is_view(a) || times == ZV_OBJ_NULL) {
                return ZV_OBJ_NULL;
            }
            zv_int_t count = zv_obj_get_int(times);
            size_t n = count < 0 ? 0 : size_t(count);
            if (n != 0 && a->len > SIZE_MAX / n) {
                m_malloc_fail(SIZE_MAX);
            }
            size_t total = a->len * n;
            if (op == ZV_BINARY_OP_INPLACE_MULTIPLY) {
                size_t old_len = a->len;
                if (total > old_len + a->free) {
                    a->items = m_realloc(a->items, total);
                    a->free = 0;
                } else {
                    a->free = uint32_t(a->free + old_len - total);
                }
                byte *p = static_cast<byte *>(a->items);
                for (size_t off = old_len; off < total; off += old_len) {
                    std::memcpy(p + off, p, old_len);
                }
                a->len = total;
                return lhs;
            }
            zv_obj_array_t *r = array_new(&zv_type_bytearray, total);
            for (size_t off = 0; off < total; off += a->len) {
                std::memcpy(static_cast<byte *>(r->items) + off, a->items, a->len);
            }
            return zv_obj_from_ptr(r);
        }
        case ZV_BINARY_OP_CONTAINS: {
            if (is_view(a)) {
                return zv_const_false;
            }
            if (buffer_of(rhs, &rinfo, ZV_BUFFER_READ)) {
                return zv_obj_new_bool(bytes_find(array_bytes(a), a->len, static_cast<const byte *>(rinfo.buf), rinfo.len));
            }
            if (zv_obj_is_int(rhs)) {
                zv_int_t v = zv_obj_get_int_saturated(rhs);
                if (v < 0 || v > 255) {
                    zv_raise_ValueError(ZV_ERROR_TEXT("byte must be in range(0, 256)"));
                }
                return zv_obj_new_bool(a->len > 0 && std::memchr(array_bytes(a), int(v), a->len) != nullptr);
            }
            return zv_const_false;
        }
        case ZV_BINARY_OP_EQUAL:
        case ZV_BINARY_OP_LESS:
        case ZV_BINARY_OP_LESS_EQUAL:
        case ZV_BINARY_OP_MORE:
        case ZV_BINARY_OP_MORE_EQUAL: {
            // Only byte-wise comparable buffers (bytes, bytearray, byte views); a str
            // is never equal to a byte sequence.
            if (zv_obj_is_str(rhs) || !buffer_of(rhs, &rinfo, ZV_BUFFER_READ)) {
                return op == ZV_BINARY_OP_EQUAL ? zv_const_false : ZV_OBJ_NULL;
            }
            const byte *l = array_bytes(a);
            size_t n = a->len < rinfo.len ? a->len : rinfo.len;
            int c = n == 0 ? 0 : std::memcmp(l, rinfo.buf, n);
            if (c == 0) {
                c = a->len < rinfo.len ? -1 : a->len > rinfo.len ? 1 : 0;
            }
            if (op == ZV_BINARY_OP_EQUAL) {
                return zv_obj_new_bool(c == 0);
            }
            if (is_view(a)) {
                return ZV_OBJ_NULL;  // views only compare for equality
            }
            bool r = op == ZV_BINARY_OP_LESS ? c < 0 : op == ZV_BINARY_OP_LESS_EQUAL ? c <= 0
                   : op == ZV_BINARY_OP_MORE ? c > 0 : c >= 0;
            return zv_obj_new_bool(r);
        }
        default:
            return ZV_OBJ_NULL;
    }
}

// Stores value (bytes-like or ints; null deletes) into the n items of slice b. Only a
// bytearray with a step of 1 changes size; a view keeps its length.
void slice_store(zv_obj_array_t *a, const zv_bound_slice_t &b, size_t n, zv_obj_t value) {
    size_t old_len = a->len;
    if (value == ZV_OBJ_NULL) {
        // keep every item the slice does not name, in order
        byte *p = array_bytes(a);
        size_t out = 0;
        long long step = b.step;
        for (size_t i = 0; i < old_len; ++i) {
            long long d = step > 0 ? (long long)i - b.start : (long long)b.start - (long long)i;
            bool named = d >= 0 && d % (step > 0 ? step : -step) == 0 &&
                         size_t(d / (step > 0 ? step : -step)) < n;
            if (!named) {
                p[out++] = p[i];
            }
        }
        a->free += uint32_t(old_len - out);
        a->len = out;
        return;
    }
    if (zv_obj_is_str(value) || zv_obj_is_int(value) || zv_obj_is_bool(value)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("can assign only bytes, buffers, or iterables of ints in range(0, 256)"));
    }
    // A private copy of the source first: it may be this very array.
    zv_obj_array_t *src = array_new(&zv_type_bytearray, 0);
    array_extend_from(src, value);
    size_t m = src->len;
    const byte *s = static_cast<const byte *>(src->items);
    if (b.step != 1 || is_view(a)) {
        if (m != n) {
            if (is_view(a)) {
                zv_raise_ValueError(ZV_ERROR_TEXT("memoryview assignment: lvalue and rvalue have different structures"));
            }
            zv_raise_msg_varg(&zv_type_ValueError,
                ZV_ERROR_TEXT("attempt to assign bytes of size %d to extended slice of size %d"), int(m), int(n));
        }
        byte *p = array_bytes(a);
        long long at = b.start;
        for (size_t k = 0; k < n; ++k, at += b.step) {
            p[at] = s[k];
        }
        return;
    }
    size_t start = size_t(b.start);
    size_t tail = old_len - start - n;
    if (m > n) {
        array_append_bytes(a, s, m - n);  // room only: overwritten below
    }
    byte *p = array_bytes(a);
    std::memmove(p + start + m, p + start + n, tail);
    if (m > 0) {
        std::memcpy(p + start, s, m);
    }
    if (m < n) {
        a->len -= n - m;
        a->free += uint32_t(n - m);
    }
}

zv_obj_t array_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(self);
    check_not_released(a);
    if (value == ZV_OBJ_NULL && is_view(a)) {
        zv_raise_TypeError(ZV_ERROR_TEXT("cannot delete memory"));
    }
    if (value != ZV_OBJ_SENTINEL && is_view(a) && (a->typecode & ZV_OBJ_ARRAY_TYPECODE_FLAG_RW) == 0) {
        zv_raise_TypeError(ZV_ERROR_TEXT("cannot modify read-only memory"));
    }
    if (zv_obj_is_slice(index)) {
        zv_bound_slice_t b;
        zv_obj_slice_indices(index, zv_int_t(a->len), &b);
        long long span = b.step > 0 ? (long long)b.stop - b.start : (long long)b.start - b.stop;
        long long astep = b.step > 0 ? b.step : -(long long)b.step;
        size_t n = span > 0 ? size_t((span + astep - 1) / astep) : 0;
        if (value != ZV_OBJ_SENTINEL) {
            slice_store(a, b, n, value);
            return zv_const_none;
        }
        if (is_view(a)) {
            if (b.step != 1) {
                zv_raise_NotImplementedError(ZV_ERROR_TEXT("memoryview slices need a step of 1"));
            }
            // A slice of a view is a view of the same memory.
            auto *v = zv_obj_malloc<zv_obj_array_t>(&zv_type_memoryview);
            *v = *a;
            v->free = uint32_t(a->free + (n > 0 ? size_t(b.start) : 0));
            v->len = n;
            return zv_obj_from_ptr(v);
        }
        zv_obj_array_t *r = array_new(&zv_type_bytearray, n);
        const byte *src = array_bytes(a);
        byte *dst = static_cast<byte *>(r->items);
        long long at = b.start;
        for (size_t k = 0; k < n; ++k, at += b.step) {
            dst[k] = src[at];
        }
        return zv_obj_from_ptr(r);
    }
    size_t i = zv_get_index(a->base.type, a->len, index, false);
    byte *p = array_bytes(a);
    if (value == ZV_OBJ_SENTINEL) {
        return zv_obj_new_small_int(p[i]);
    }
    if (value == ZV_OBJ_NULL) {
        std::memmove(p + i, p + i + 1, a->len - i - 1);
        a->len -= 1;
        a->free += 1;
        return zv_const_none;
    }
    p[i] = byte_value(value);
    return zv_const_none;
}

struct array_it_t {
    zv_obj_base_t base;
    zv_obj_t array;
    size_t cur;
};
static_assert(sizeof(array_it_t) <= sizeof(zv_obj_iter_buf_t));

zv_obj_t array_it_iternext(zv_obj_t self) {
    auto *it = zv_obj_to_ptr<array_it_t>(self);
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(it->array);
    check_not_released(a);
    // The length is read at every step: the bytearray may grow or the view be released.
    if (it->cur < a->len) {
        return zv_obj_new_small_int(array_bytes(a)[it->cur++]);
    }
    return ZV_OBJ_STOP_ITERATION;
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_array_it, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT, iternext, array_it_iternext);

namespace {

zv_obj_t array_getiter(zv_obj_t o, zv_obj_iter_buf_t *iter_buf) {
    check_not_released(zv_obj_to_ptr<zv_obj_array_t>(o));
    array_it_t *it = iter_buf != nullptr ? reinterpret_cast<array_it_t *>(iter_buf) : zv_obj_malloc<array_it_t>(&zv_type_array_it);
    it->base.type = &zv_type_array_it;
    it->array = o;
    it->cur = 0;
    return zv_obj_from_ptr(it);
}

zv_obj_t bytearray_append(zv_obj_t self, zv_obj_t arg) {
    byte b = byte_value(arg);
    array_append_bytes(zv_obj_to_ptr<zv_obj_array_t>(self), &b, 1);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(bytearray_append_obj, bytearray_append);

zv_obj_t bytearray_extend(zv_obj_t self, zv_obj_t arg) {
    array_extend_from(zv_obj_to_ptr<zv_obj_array_t>(self), arg);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(bytearray_extend_obj, bytearray_extend);

const zv_rom_map_elem_t bytearray_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_append), ZV_ROM_PTR(&bytearray_append_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_extend), ZV_ROM_PTR(&bytearray_extend_obj)},
};
ZV_DEFINE_CONST_DICT(bytearray_locals_dict, bytearray_locals_table);

zv_obj_t memoryview_tobytes(zv_obj_t self) {
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(self);
    check_not_released(a);
    return zv_obj_new_bytes(array_bytes(a), a->len);
}
ZV_DEFINE_CONST_FUN_OBJ_1(memoryview_tobytes_obj, memoryview_tobytes);

zv_obj_t memoryview_release_method(zv_obj_t self) {
    zv_obj_memoryview_release(self);
    return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(memoryview_release_obj, memoryview_release_method);

void memoryview_attr(zv_obj_t self, qstr attr, zv_obj_t *dest) {
    if (dest[0] != ZV_OBJ_NULL) {
        return;  // read-only attributes
    }
    auto *a = zv_obj_to_ptr<zv_obj_array_t>(self);
    if (attr == ZV_QSTR_readonly) {
        check_not_released(a);
        dest[0] = zv_obj_new_bool((a->typecode & ZV_OBJ_ARRAY_TYPECODE_FLAG_RW) == 0);
    } else if (attr == ZV_QSTR_nbytes) {
        check_not_released(a);
        dest[0] = zv_obj_new_small_int(zv_int_t(a->len));
    } else if (attr == ZV_QSTR_tobytes) {
        dest[0] = zv_obj_from_ptr(&memoryview_tobytes_obj);
        dest[1] = self;
    } else if (attr == ZV_QSTR_release) {
        dest[0] = zv_obj_from_ptr(&memoryview_release_obj);
        dest[1] = self;
    }
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_bytearray, ZV_QSTR_bytearray, ZV_TYPEFLAG_EQ_ANY_TYPE,
    make_new, bytearray_make_new, print, bytearray_print, unary_op, array_unary_op,
    binary_op, array_binary_op, subscr, array_subscr, iter, array_getiter, buffer, array_get_buffer,
    locals_dict, &bytearray_locals_dict);

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_memoryview, ZV_QSTR_memoryview, ZV_TYPEFLAG_EQ_ANY_TYPE | ZV_TYPEFLAG_FINAL,
    make_new, memoryview_make_new, print, memoryview_print, unary_op, array_unary_op,
    binary_op, array_binary_op, attr, memoryview_attr, subscr, array_subscr, iter, array_getiter,
    buffer, array_get_buffer);

zv_obj_t zv_obj_new_bytearray(size_t n, const void *items) {
    zv_obj_array_t *a = array_new(&zv_type_bytearray, n);
    if (items != nullptr && n > 0) {
        std::memcpy(a->items, items, n);
    }
    return zv_obj_from_ptr(a);
}

zv_obj_t zv_obj_new_bytearray_of_zeros(size_t n) { return zv_obj_from_ptr(array_new(&zv_type_bytearray, n)); }

zv_obj_t zv_obj_new_bytearray_by_ref(size_t n, void *items) {
    auto *a = zv_obj_malloc<zv_obj_array_t>(&zv_type_bytearray);
    a->typecode = ZV_OBJ_ARRAY_TYPECODE_BYTEARRAY;
    a->free = 0;
    a->len = n;
    a->items = items;
    return zv_obj_from_ptr(a);
}

zv_obj_t zv_obj_new_memoryview(uint8_t typecode, size_t nitems, void *items) {
    auto *v = zv_obj_malloc<zv_obj_array_t>(&zv_type_memoryview);
    v->typecode = typecode;
    v->free = 0;
    v->len = nitems;
    v->items = items;
    return zv_obj_from_ptr(v);
}

zv_obj_t zv_obj_memoryview_new_fixed(void *buf, size_t len, bool writable) {
    auto *anchor = static_cast<fixed_anchor_t *>(m_malloc(sizeof(fixed_anchor_t)));
    anchor->buf = static_cast<byte *>(buf);
    return zv_obj_new_memoryview(uint8_t(ZV_OBJ_ARRAY_TYPECODE_FIXED | (writable ? ZV_OBJ_ARRAY_TYPECODE_FLAG_RW : 0)),
        len, anchor);
}

void zv_obj_memoryview_release(zv_obj_t view) {
    if (!zv_obj_is_type(view, &zv_type_memoryview)) {
        return;
    }
    auto *v = zv_obj_to_ptr<zv_obj_array_t>(view);
    if (is_fixed(v)) {
        static_cast<fixed_anchor_t *>(v->items)->buf = nullptr;
    }
    // Drop the pointer too, so a kept view neither reaches nor keeps the old buffer.
    v->typecode = ZV_OBJ_ARRAY_TYPECODE_RELEASED;
    v->free = 0;
    v->len = 0;
    v->items = nullptr;
}
