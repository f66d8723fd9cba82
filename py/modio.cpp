// The io module: StringIO and BytesIO, in-memory streams over a text buffer.
#include <errno.h>

#include <cstring>

#include "extmod/vfs.h"
#include "py/argcheck.h"
#include "py/malloc.h"
#include "py/objarray.h"
#include "py/objfun.h"
#include "py/objtype.h"
#include "py/runtime.h"
#include "py/stream.h"
#include "py/vstr.h"

// Implements in-memory text and byte streams as one object holding a growable buffer and a
// position, and publishes both stream types with open as the io module. The two types share their
// constructor, handlers and method table, and part ways mainly over the initial value they accept
// and what getvalue returns. Script calls such as read and seek go through generic stream
// functions, which reach the handlers here through a protocol table. A stream made from a str or
// bytes borrows those bytes until its first write. Closing sets the buffer pointer to null, which
// read, write, seek and getvalue test before touching the buffer.
extern const zv_obj_type_t zv_type_stringio;
extern const zv_obj_type_t zv_type_bytesio;
// A const at namespace scope has internal linkage in C++, so this earlier extern declaration is
// what lets other units link to the definition at the end.
extern const zv_obj_module_t zv_module_io;

struct zv_obj_stringio_t {
    zv_obj_base_t base;
    vstr_t *vstr;  // null once closed
    // Byte offset of the next read or write. A seek may put it past the length; reads then return
    // 0 and a write fills the gap.
    zv_uint_t pos;
    zv_obj_t ref_obj;  // the str or bytes whose bytes the buffer still borrows, or null
};

namespace {

zv_obj_stringio_t *native(zv_obj_t o) { return zv_obj_to_ptr<zv_obj_stringio_t>(zv_stream_native_obj(o)); }

void check_open(const zv_obj_stringio_t *o) {
    if (o->vstr == nullptr) {
        zv_raise_ValueError(ZV_ERROR_TEXT("I/O operation on closed file."));
    }
}

zv_uint_t stringio_read(zv_obj_t self, void *buf, zv_uint_t size, int *errcode) {
    (void)errcode;
    zv_obj_stringio_t *o = native(self);
    check_open(o);
    // This also covers a position past the end, where the unsigned subtraction below would wrap to
    // a huge count.
    if (o->pos >= o->vstr->len) {
        return 0;
    }
    zv_uint_t rem = o->vstr->len - o->pos;
    if (size > rem) {
        size = rem;
    }
    std::memcpy(buf, o->vstr->buf + o->pos, size);
    o->pos += size;
    return size;
}

// The first write copies the borrowed bytes into a buffer of our own.
void copy_on_write(zv_obj_stringio_t *o) {
    // A null ref_obj means the buffer is already our own, so later writes stop here.
    if (o->ref_obj == ZV_OBJ_NULL) {
        return;
    }
    size_t len = o->vstr->len;
    char *copy = m_new<char>(len + 1);
    if (len > 0) {
        std::memcpy(copy, o->vstr->buf, len);
    }
    // The old pointer is dropped, not freed, because its bytes belong to ref_obj. Clearing
    // fixed_buf and ref_obj along with it marks the buffer as growable and tells close to free it.
    o->vstr->buf = copy;
    o->vstr->alloc = len + 1;
    o->vstr->fixed_buf = false;
    o->ref_obj = ZV_OBJ_NULL;
}

zv_uint_t stringio_write(zv_obj_t self, const void *buf, zv_uint_t size, int *errcode) {
    zv_obj_stringio_t *o = native(self);
    check_open(o);
    // Must run before the buffer is touched, as borrowed bytes belong to an immutable object.
    copy_on_write(o);
    zv_uint_t end = o->pos + size;
    // An unsigned sum that wraps comes out smaller than pos. The contents and position are still
    // unchanged at this point.
    if (end < o->pos) {
        *errcode = EFBIG;
        return ZV_STREAM_ERROR;
    }
    vstr_t *v = o->vstr;
    if (end > v->alloc) {
        vstr_extend(v, end - v->len);
    }
    // With length 3 and position 5, bytes 3 and 4 are zeroed here, so leftover memory does not
    // become part of the contents.
    if (o->pos > v->len) {
        std::memset(v->buf + v->len, 0, o->pos - v->len);
    }
    if (size > 0) {
        std::memmove(v->buf + o->pos, buf, size);
    }
    o->pos = end;
    // Overwriting inside the contents keeps the length; a write does not truncate.
    if (end > v->len) {
        v->len = end;
    }
    return size;
}

zv_uint_t stringio_ioctl(zv_obj_t self, zv_uint_t request, uintptr_t arg, int *errcode) {
    zv_obj_stringio_t *o = native(self);
    switch (request) {
        case ZV_STREAM_SEEK: {
            check_open(o);
            auto *s = reinterpret_cast<zv_stream_seek_t *>(arg);
            zv_uint_t ref = 0;
            // Whence 1 counts from the position, 2 from the end, and other values from the start.
            if (s->whence == 1) {
                ref = o->pos;
            } else if (s->whence == 2) {
                ref = o->vstr->len;
            }
            zv_uint_t pos;
            // Moving back past the start stops at 0: position 5 with offset -8 gives 0. Widening
            // to 64 bits first makes it valid to negate INT32_MIN.
            if (s->offset < 0) {
                zv_uint_t back = zv_uint_t(-int64_t(s->offset));
                pos = back > ref ? 0 : ref - back;
            } else {
                pos = ref + zv_uint_t(s->offset);
                // Positions are reported as signed 32-bit offsets: stay within them.
                if (pos < ref || pos > zv_uint_t(INT32_MAX)) {
                    *errcode = EINVAL;
                    return ZV_STREAM_ERROR;
                }
            }
            o->pos = pos;
            // The new position goes back to the caller through the request's own offset field.
            s->offset = int32_t(pos);
            return 0;
        }
        case ZV_STREAM_FLUSH:
            return 0;
        case ZV_STREAM_CLOSE:
            // An owned buffer is freed together with its vstr, while for a borrowed one just the
            // vstr struct is freed. A second close finds null and does nothing.
            if (o->vstr != nullptr) {
                if (o->ref_obj == ZV_OBJ_NULL) {
                    vstr_free(o->vstr);
                } else {
                    m_free(o->vstr);
                }
                o->vstr = nullptr;
                o->ref_obj = ZV_OBJ_NULL;
            }
            return 0;
        default:
            *errcode = EINVAL;
            return ZV_STREAM_ERROR;
    }
}

void stringio_print(const zv_print_t *print, zv_obj_t self, zv_print_kind_t kind) {
    (void)kind;
    zv_printf(print, "<io.%s 0x%x>", zv_obj_get_type_str(self), unsigned(zv_obj_word(self)));
}

zv_obj_t stringio_make_new(const zv_obj_type_t *type, size_t n_args, size_t n_kw, const zv_obj_t *args) {
    zv_arg_check_num(n_args, n_kw, 0, 1, false);
    auto *o = zv_obj_malloc<zv_obj_stringio_t>(type);
    zv_obj_t init = n_args > 0 ? args[0] : zv_const_none;
    if (n_args == 0 || init == zv_const_none) {
        o->vstr = vstr_new(16);
    } else if (zv_obj_is_int(init)) {
        // An integer presizes the buffer and adds no contents; a negative one counts as 0.
        zv_int_t n = zv_obj_get_int(init);
        o->vstr = vstr_new(n < 0 ? 0 : size_t(n));
    } else if (zv_obj_is_str_or_bytes(init)) {
        bool want_text = type == &zv_type_stringio;
        if (zv_obj_is_str(init) != want_text) {
            zv_raise_TypeError_varg(ZV_ERROR_TEXT("initial value must be %s, not %s"),
                want_text ? "str" : "bytes-like", zv_obj_get_type_str(init));
        }
        size_t len;
        const byte *data = zv_obj_str_get_data(init, &len);
        // Shared until the first write.
        o->vstr = m_new_obj<vstr_t>();
        vstr_init_fixed_buf(o->vstr, len, const_cast<char *>(reinterpret_cast<const char *>(data)));
        o->vstr->len = len;
        // Keeps the borrowed bytes alive while the buffer points at them, and marks them as not
        // ours.
        o->ref_obj = init;
    } else {
        zv_buffer_info_t info;
        // Other buffer objects are copied at once, since their bytes may be changed later.
        zv_get_buffer(init, &info, ZV_BUFFER_READ | ZV_BUFFER_RAISE_IF_UNSUPPORTED);
        o->vstr = vstr_new(info.len);
        vstr_add_strn(o->vstr, static_cast<const char *>(info.buf), info.len);
    }
    // The position starts at 0 even when there are contents, so a first write overwrites the
    // initial value instead of appending to it.
    o->pos = 0;
    return zv_obj_from_ptr(o);
}

// Returns the whole contents wherever the position is, as str for StringIO and as bytes otherwise.
zv_obj_t stringio_getvalue(zv_obj_t self) {
    zv_obj_stringio_t *o = native(self);
    check_open(o);
    if (zv_obj_get_type(zv_obj_from_ptr(o)) == &zv_type_stringio) {
        return zv_obj_new_str(o->vstr->buf, o->vstr->len);
    }
    return zv_obj_new_bytes(reinterpret_cast<const byte *>(o->vstr->buf), o->vstr->len);
}
ZV_DEFINE_CONST_FUN_OBJ_1(stringio_getvalue_obj, stringio_getvalue);

const zv_rom_map_elem_t stringio_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_read), ZV_ROM_PTR(&zv_stream_read_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_readinto), ZV_ROM_PTR(&zv_stream_readinto_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_readline), ZV_ROM_PTR(&zv_stream_unbuffered_readline_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_readlines), ZV_ROM_PTR(&zv_stream_unbuffered_readlines_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_write), ZV_ROM_PTR(&zv_stream_write_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_seek), ZV_ROM_PTR(&zv_stream_seek_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_tell), ZV_ROM_PTR(&zv_stream_tell_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_flush), ZV_ROM_PTR(&zv_stream_flush_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_close), ZV_ROM_PTR(&zv_stream_close_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_getvalue), ZV_ROM_PTR(&stringio_getvalue_obj)},
    {ZV_ROM_QSTR(ZV_QSTR___enter__), ZV_ROM_PTR(&zv_identity_obj)},
    {ZV_ROM_QSTR(ZV_QSTR___exit__), ZV_ROM_PTR(&zv_stream___exit___obj)},
};
ZV_DEFINE_CONST_DICT(stringio_locals_dict, stringio_locals_table);

// Both tables use the same three handlers and differ in the fifth field, 1 here and 0 for BytesIO.
const zv_stream_p_t stringio_stream_p = {0, stringio_read, stringio_write, stringio_ioctl, 1, 0, 0, 0};
const zv_stream_p_t bytesio_stream_p = {0, stringio_read, stringio_write, stringio_ioctl, 0, 0, 0, 0};

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_stringio, ZV_QSTR_StringIO, ZV_TYPEFLAG_ITER_SLOT_IS_STREAM,
    make_new, stringio_make_new, print, stringio_print, iternext, zv_stream_unbuffered_iter,
    protocol, &stringio_stream_p, locals_dict, &stringio_locals_dict);

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_bytesio, ZV_QSTR_BytesIO, ZV_TYPEFLAG_ITER_SLOT_IS_STREAM,
    make_new, stringio_make_new, print, stringio_print, iternext, zv_stream_unbuffered_iter,
    protocol, &bytesio_stream_p, locals_dict, &stringio_locals_dict);

namespace {

const zv_rom_map_elem_t io_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_io)},
    {ZV_ROM_QSTR(ZV_QSTR_open), ZV_ROM_PTR(&zv_builtin_open_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_StringIO), ZV_ROM_PTR(&zv_type_stringio)},
    {ZV_ROM_QSTR(ZV_QSTR_BytesIO), ZV_ROM_PTR(&zv_type_bytesio)},
};
ZV_DEFINE_CONST_DICT(io_module_dict, io_module_table);

}  // namespace

const zv_obj_module_t zv_module_io = {{&zv_type_module}, const_cast<zv_obj_dict_t *>(&io_module_dict)};
