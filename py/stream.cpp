// The generic stream methods over the three native operations of a stream type.
#include "py/stream.h"

#include <errno.h>

#include <cstring>

#include "py/argcheck.h"
#include "py/objlist.h"
#include "py/objtype.h"
#include "py/runtime.h"
#include "py/vstr.h"

// Implements the Python-level file methods on top of the read, write and ioctl functions that a
// stream type supplies. A method first swaps an instance of a user class for the native object
// inside it, then fetches that type's function table, raising if the needed operation is absent.
// Transfers go either straight to the native function or through zv_stream_rw, which repeats it
// until the request is filled. Reads that build a result gather bytes in a vstr, which result_from
// turns into str or bytes and releases. Failures travel as ZV_STREAM_ERROR plus an error number;
// EAGAIN becomes None or a partial result, and other errors become OSError.
zv_obj_t zv_stream_native_obj(zv_obj_t obj) {
    const zv_obj_type_t *type = zv_obj_get_type(obj);
    if (zv_obj_type_is_user_class(type)) {
        zv_obj_t native = zv_obj_instance_get_native(obj);
        // An instance with no native part falls through and is returned itself, so the table
        // lookup decides whether it is a stream.
        if (native != ZV_OBJ_NULL) {
            return native;
        }
    }
    return obj;
}

// Returns the table alone. A caller that goes on to call s->read or s->write must resolve the
// native object itself, because those functions expect it and not the user instance.
const zv_stream_p_t *zv_get_stream(zv_obj_t obj) {
    return static_cast<const zv_stream_p_t *>(zv_proto_get(0, zv_stream_native_obj(obj)));
}

// Flags may be combined, and each requested operation has to be present. Does not return on
// failure, so callers use the table without a null check.
const zv_stream_p_t *zv_get_stream_raise(zv_obj_t obj, unsigned flags) {
    const zv_stream_p_t *s = zv_get_stream(obj);
    if (s == nullptr || ((flags & ZV_STREAM_OP_READ) && s->read == nullptr) ||
        ((flags & ZV_STREAM_OP_WRITE) && s->write == nullptr) ||
        ((flags & ZV_STREAM_OP_IOCTL) && s->ioctl == nullptr)) {
        zv_raise_OSError_msg(ZV_ERROR_TEXT("stream operation not supported"));
    }
    return s;
}

// Returns the bytes moved, with *errcode telling whether an error cut the transfer short; both can
// be non-zero. The operation must be known to exist, which callers establish with
// zv_get_stream_raise.
zv_uint_t zv_stream_rw(zv_obj_t obj, void *buf_in, zv_uint_t size, int *errcode, unsigned flags) {
    obj = zv_stream_native_obj(obj);
    const zv_stream_p_t *s = zv_get_stream(obj);
    byte *buf = static_cast<byte *>(buf_in);
    zv_uint_t done = 0;
    *errcode = 0;
    while (size > 0) {
        zv_uint_t n = (flags & ZV_STREAM_RW_WRITE) ? s->write(obj, buf, size, errcode) : s->read(obj, buf, size, errcode);
        // Zero means the end of the stream: a short count with no error.
        if (n == 0) {
            break;
        }
        if (n == ZV_STREAM_ERROR) {
            // Running dry after some progress is reported as a short transfer: 6 of 10 bytes and
            // then EAGAIN returns 6 with no error. Other errors stay set beside the partial count.
            if (*errcode == EAGAIN && done > 0) {
                *errcode = 0;
            }
            break;
        }
        if (n > size) {
            n = size;  // a faulty operation never makes us run past the buffer
        }
        if (flags & ZV_STREAM_RW_ONCE) {
            return n;
        }
        buf += n;
        size -= n;
        done += n;
    }
    return done;
}

zv_obj_t zv_stream_write(zv_obj_t obj, const void *buf, size_t len, unsigned flags) {
    obj = zv_stream_native_obj(obj);
    const zv_stream_p_t *s = zv_get_stream_raise(obj, ZV_STREAM_OP_WRITE);
    int err = 0;
    zv_uint_t n;
    if (flags & ZV_STREAM_RW_ONCE) {
        n = s->write(obj, buf, len, &err);
    } else {
        n = zv_stream_rw(obj, const_cast<void *>(buf), len, &err, ZV_STREAM_RW_WRITE);
        // A hard error raises even if part of the data went out. EAGAIN gets this far only when
        // nothing was written, since the loop clears it otherwise.
        if (err != 0) {
            n = ZV_STREAM_ERROR;
        }
    }
    if (n == ZV_STREAM_ERROR) {
        if (err == EAGAIN) {
            return zv_const_none;
        }
        zv_raise_OSError(err);
    }
    return zv_obj_new_int_from_uint(n);
}

// Has the shape of a print callback, with the object word carried in the data pointer. The count
// is dropped, but an OSError still reaches whoever is printing.
void zv_stream_write_adaptor(void *self, const char *buf, size_t len) {
    zv_stream_write(zv_obj_from_ptr(self), buf, len, ZV_STREAM_RW_WRITE);
}

// Hands I/O errors back instead of raising them, so the caller picks the response. A stream
// without ioctl does raise.
zv_uint_t zv_stream_seek(zv_obj_t obj, int32_t offset, int whence, int *errcode) {
    obj = zv_stream_native_obj(obj);
    const zv_stream_p_t *s = zv_get_stream_raise(obj, ZV_STREAM_OP_IOCTL);
    zv_stream_seek_t seek = {offset, whence};
    *errcode = 0;
    zv_uint_t r = s->ioctl(obj, ZV_STREAM_SEEK, reinterpret_cast<uintptr_t>(&seek), errcode);
    if (r == ZV_STREAM_ERROR) {
        return r;
    }
    // The return value of the ioctl tells only success or failure; the new position is read back
    // from the record passed in.
    return zv_uint_t(uint32_t(seek.offset));
}

namespace {

// For requests that take no argument and whose result matters only when it is an error.
void stream_ioctl_or_raise(zv_obj_t obj, zv_uint_t request) {
    obj = zv_stream_native_obj(obj);
    const zv_stream_p_t *s = zv_get_stream_raise(obj, ZV_STREAM_OP_IOCTL);
    int err = 0;
    if (s->ioctl(obj, request, 0, &err) == ZV_STREAM_ERROR) {
        zv_raise_OSError(err);
    }
}

// Standard UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(const byte *p, size_t len) {
    size_t i = 0;
    while (i < len) {
        byte c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        // 0xc0 and 0xc1 could start only overlong forms, so they are refused by the lead byte
        // alone and two-byte characters need no range check later.
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The character is cut off by the end of the data. i < len holds here, so the subtraction
        // cannot wrap.
        if (len - i - 1 < n) {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // The lead byte cannot rule these out: ED A0 80 is well formed bit by bit but yields
        // 0xD800, a surrogate.
        if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// A text stream's bytes become a str only when they are UTF-8: a position inside a
// character (seek counts bytes) or binary content must not make a malformed str.
zv_obj_t result_from(const zv_stream_p_t *s, vstr_t *v) {
    // Takes over the vstr: it is cleared on both paths, here before the raise because control does
    // not come back.
    if (s->is_text && !utf8_valid(reinterpret_cast<const byte *>(v->buf), v->len)) {
        vstr_clear(v);
        zv_raise_msg(&zv_type_UnicodeError, ZV_ERROR_TEXT("invalid UTF-8 in text stream"));
    }
    zv_obj_t r = s->is_text ? zv_obj_new_str(v->buf, v->len)
                            : zv_obj_new_bytes(reinterpret_cast<const byte *>(v->buf), v->len);
    vstr_clear(v);
    return r;
}

// First transfer size of a counted read; later ones grow with the data.
constexpr size_t kReadStep = 4096;

// Bytes of a UTF-8 character from its lead byte; 5 marks a byte no character starts with.
size_t utf8_char_len(byte lead) {
    if (lead < 0x80) {
        return 1;
    }
    // Wider than the ranges in utf8_valid, as this only counts characters; result_from judges the
    // bytes once they are all in.
    if (lead >= 0xc0 && lead <= 0xdf) {
        return 2;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf7) {
        return 4;
    }
    return 5;
}

// A read that fails: any error but EAGAIN raises; EAGAIN keeps what came before it,
// and true says nothing came (the caller returns None).
bool read_error_leaves_nothing(vstr_t *v, int err) {
    // When this raises or returns true the vstr is already cleared and must not be used again. On
    // false the caller still owns it, with the partial data inside.
    if (err != EAGAIN) {
        vstr_clear(v);
        zv_raise_OSError(err);
    }
    if (v->len == 0) {
        vstr_clear(v);
        return true;
    }
    return false;
}

zv_obj_t stream_read_all(zv_obj_t obj, const zv_stream_p_t *s) {
    constexpr size_t kChunk = 256;
    vstr_t v;
    vstr_init(&v, kChunk);
    size_t room = kChunk;  // free bytes of the current chunk
    for (;;) {
        // Recomputed on each pass, since growing the vstr may move its buffer.
        char *p = v.buf + v.len;
        int err = 0;
        zv_uint_t n = s->read(obj, p, room, &err);
        if (n == ZV_STREAM_ERROR) {
            if (read_error_leaves_nothing(&v, err)) {
                return zv_const_none;
            }
            break;
        }
        // Only zero or an error ends the loop, not a short read: 200, 100 and then 0 bytes give a
        // result of 300.
        if (n == 0) {
            break;
        }
        if (n > room) {
            n = room;
        }
        v.len += n;
        room -= n;
        // Growing as soon as the chunk is full keeps room above zero. A request for 0 bytes would
        // return 0 and look like the end of the stream.
        if (room == 0) {
            vstr_extend(&v, kChunk);
            room = kChunk;
        }
    }
    return result_from(s, &v);
}

// n counts characters; never reads past the n-th one (the stream may be a serial port).
zv_obj_t stream_read_text_n(zv_obj_t obj, const zv_stream_p_t *s, size_t n) {
    vstr_t v;
    vstr_init(&v, n < kReadStep ? n : kReadStep);
    // The least number of bytes that can complete the request, as each missing character takes at
    // least one. Asking for no more than this is what keeps the read from passing the n-th
    // character.
    size_t need = n;
    // Offset of the first byte not yet counted. It stays at the start of a character, even when
    // that character is incomplete.
    size_t scan = 0;
    while (need > 0) {
        // Never more than is still wanted; in growing steps so a large n costs only what arrives.
        size_t step = v.len > kReadStep ? v.len : kReadStep;
        size_t asked = need < step ? need : step;
        char *p = vstr_add_len(&v, asked);
        int err = 0;
        zv_uint_t got = zv_stream_rw(obj, p, asked, &err, ZV_STREAM_RW_READ);
        if (err != 0) {
            // Give back the unfilled part of the reservation first: the error helper looks at the
            // length to see whether anything arrived.
            v.len -= asked - got;
            if (read_error_leaves_nothing(&v, err)) {
                return zv_const_none;
            }
            break;
        }
        if (got < asked) {
            v.len -= asked - got;
            if (got == 0) {
                break;
            }
        }
        bool cut = false;
        while (scan < v.len) {
            size_t clen = utf8_char_len(byte(v.buf[scan]));
            if (scan + clen > v.len) {
                // The rest of the split character plus one byte for each character after it. For 3
                // characters of 2, 3 and 1 bytes, the first 3 bytes complete one and start the
                // second, so need = 2 + 3 - 3 + (2 - 1) = 3, exactly what remains.
                need = scan + clen - v.len + (n - 1);
                cut = true;
                break;
            }
            scan += clen;
            --n;
        }
        if (!cut) {
            // Ends on a character boundary, so one byte per missing character is again the lower
            // bound; zero ends the loop.
            need = n;
        }
        // The transfer loop fills what it is asked for unless the stream ended.
        if (got < asked) {
            break;
        }
    }
    return result_from(s, &v);
}

zv_obj_t stream_read(size_t n_args, const zv_obj_t *args) {
    zv_obj_t obj = zv_stream_native_obj(args[0]);
    const zv_stream_p_t *s = zv_get_stream_raise(obj, ZV_STREAM_OP_READ);
    zv_int_t sz = -1;
    if (n_args > 1 && args[1] != zv_const_none) {
        sz = zv_obj_get_int(args[1]);
    }
    // A missing size, None or any negative number reads to the end.
    if (sz < 0) {
        return stream_read_all(obj, s);
    }
    size_t n = size_t(sz);
    // The size counts characters on a text stream and bytes on a binary one.
    if (s->is_text) {
        return stream_read_text_n(obj, s, n);
    }
    // The buffer grows with what arrives, so read(n) with a large n on a short stream
    // does not ask the heap for n bytes first.
    vstr_t v;
    vstr_init(&v, n < kReadStep ? n : kReadStep);
    size_t left = n;
    while (left > 0) {
        // Steps follow the amount already read: 20000 bytes are asked for as 4096, 4096, 8192 and
        // 3616.
        size_t chunk = v.len > kReadStep ? v.len : kReadStep;
        if (chunk > left) {
            chunk = left;
        }
        char *p = vstr_add_len(&v, chunk);
        int err = 0;
        zv_uint_t got = zv_stream_rw(obj, p, chunk, &err, ZV_STREAM_RW_READ);
        // Trimmed before the error check, which depends on the length holding only received bytes.
        v.len -= chunk - got;
        if (err != 0) {
            if (read_error_leaves_nothing(&v, err)) {
                return zv_const_none;
            }
            break;
        }
        if (got < chunk) {
            break;
        }
        left -= chunk;
    }
    return result_from(s, &v);
}

// Makes a single native read, so it may return less than asked although more would follow. Without
// a size, or with a negative one, it asks for 256.
zv_obj_t stream_read1(size_t n_args, const zv_obj_t *args) {
    zv_obj_t obj = zv_stream_native_obj(args[0]);
    const zv_stream_p_t *s = zv_get_stream_raise(obj, ZV_STREAM_OP_READ);
    zv_int_t sz = 256;
    if (n_args > 1 && args[1] != zv_const_none) {
        sz = zv_obj_get_int(args[1]);
        if (sz < 0) {
            sz = 256;
        }
    }
    vstr_t v;
    vstr_init_len(&v, size_t(sz));
    int err = 0;
    zv_uint_t got = s->read(obj, v.buf, size_t(sz), &err);
    if (got == ZV_STREAM_ERROR) {
        vstr_clear(&v);
        if (err == EAGAIN) {
            return zv_const_none;
        }
        zv_raise_OSError(err);
    }
    // The vstr was created at full length to give the read its space; cut it to what arrived.
    v.len = got;
    return result_from(s, &v);
}

// str and bytes expose their bytes even where their type has no buffer slot yet.
void get_buffer_raise(zv_obj_t o, zv_buffer_info_t *info, unsigned flags) {
    // A request for write access skips this shortcut, because str and bytes are immutable. That is
    // also what makes dropping the const acceptable.
    if ((flags & ZV_BUFFER_WRITE) == 0 && zv_obj_is_str_or_bytes(o)) {
        size_t len;
        info->buf = const_cast<byte *>(zv_obj_str_get_data(o, &len));
        info->len = len;
        info->typecode = 'B';
        return;
    }
    zv_get_buffer(o, info, flags | ZV_BUFFER_RAISE_IF_UNSUPPORTED);
}

// With EAGAIN, None tells "nothing yet" apart from a count of 0, which means the end of the stream
// for a read.
zv_obj_t transfer_result(zv_uint_t n, int err) {
    if (err != 0) {
        if (err == EAGAIN && n == 0) {
            return zv_const_none;
        }
        if (err != EAGAIN) {
            zv_raise_OSError(err);
        }
    }
    return zv_obj_new_int_from_uint(n);
}

zv_obj_t stream_readinto(size_t n_args, const zv_obj_t *args) {
    zv_obj_t obj = zv_stream_native_obj(args[0]);
    // Called for its raise alone: zv_stream_rw fetches the table again but calls the function
    // without checking it.
    zv_get_stream_raise(obj, ZV_STREAM_OP_READ);
    zv_buffer_info_t info;
    get_buffer_raise(args[1], &info, ZV_BUFFER_WRITE);
    size_t len = info.len;
    if (n_args > 2) {
        zv_int_t max = zv_obj_get_int(args[2]);
        // The limit can only shrink the transfer: 10 on a 4-byte buffer still reads 4, and a
        // negative limit is ignored.
        if (max >= 0 && size_t(max) < len) {
            len = size_t(max);
        }
    }
    int err = 0;
    zv_uint_t n = zv_stream_rw(obj, info.buf, len, &err, ZV_STREAM_RW_READ);
    return transfer_result(n, err);
}

zv_obj_t stream_write_method(size_t n_args, const zv_obj_t *args) {
    zv_obj_t obj = zv_stream_native_obj(args[0]);
    const zv_stream_p_t *s = zv_get_stream_raise(obj, ZV_STREAM_OP_WRITE);
    // Bytes written to a text stream could make its text malformed.
    if (s->is_text && !zv_obj_is_str(args[1])) {
        zv_raise_TypeError_varg(ZV_ERROR_TEXT("write() argument must be str, not %s"), zv_obj_get_type_str(args[1]));
    }
    zv_buffer_info_t info;
    get_buffer_raise(args[1], &info, ZV_BUFFER_READ);
    size_t off = 0;
    size_t max = SIZE_MAX;
    // The third argument changes meaning with the count: write(buf, max) but write(buf, off, max).
    // Both numbers count bytes, and negative ones become 0.
    if (n_args == 3) {
        zv_int_t m = zv_obj_get_int(args[2]);
        max = m < 0 ? 0 : size_t(m);
    } else if (n_args == 4) {
        zv_int_t o = zv_obj_get_int(args[2]);
        off = o < 0 ? 0 : size_t(o);
        // Keeps info.len - off from wrapping. An offset past the end therefore writes nothing.
        if (off > info.len) {
            off = info.len;
        }
        zv_int_t m = zv_obj_get_int(args[3]);
        max = m < 0 ? 0 : size_t(m);
    }
    size_t len = info.len - off;
    // With 10 bytes, offset 4 and a limit of 20, the 6 bytes that remain are written.
    if (max < len) {
        len = max;
    }
    int err = 0;
    zv_uint_t n = zv_stream_rw(obj, static_cast<byte *>(info.buf) + off, len, &err, ZV_STREAM_RW_WRITE);
    return transfer_result(n, err);
}

// One native write with no retry, so the returned count may be below the length of the buffer;
// EAGAIN gives None.
zv_obj_t stream_write1_method(zv_obj_t self, zv_obj_t arg) {
    zv_buffer_info_t info;
    get_buffer_raise(arg, &info, ZV_BUFFER_READ);
    return zv_stream_write(self, info.buf, info.len, ZV_STREAM_RW_WRITE | ZV_STREAM_RW_ONCE);
}

// One byte per read: streams here have no buffering layer to push back an over-read.
zv_obj_t stream_readline(size_t n_args, const zv_obj_t *args) {
    zv_obj_t obj = zv_stream_native_obj(args[0]);
    const zv_stream_p_t *s = zv_get_stream_raise(obj, ZV_STREAM_OP_READ);
    zv_int_t max = -1;
    if (n_args > 1 && args[1] != zv_const_none) {
        max = zv_obj_get_int(args[1]);
    }
    vstr_t v;
    vstr_init(&v, 16);
    // The limit counts bytes, also on a text stream; a negative one means no limit, and 0 returns
    // an empty line without reading.
    while (max < 0 || v.len < size_t(max)) {
        char *p = vstr_add_len(&v, 1);
        int err = 0;
        zv_uint_t n = s->read(obj, p, 1, &err);
        if (n == ZV_STREAM_ERROR) {
            // Takes back the byte reserved for this read, so that an EAGAIN at the very start is
            // seen as an empty result.
            v.len -= 1;
            if (read_error_leaves_nothing(&v, err)) {
                return zv_const_none;
            }
            break;
        }
        if (n == 0) {
            v.len -= 1;
            break;
        }
        // The newline is already stored and stays in the line. A blank line thus has length 1, and
        // length 0 is left to mean the end of the stream.
        if (*p == '\n') {
            break;
        }
    }
    return result_from(s, &v);
}

bool line_is_empty(zv_obj_t line) {
    size_t len;
    zv_obj_str_get_data(line, &len);
    return len == 0;
}

// Collects lines until an empty one marks the end. EAGAIN before any byte of a line also stops it,
// and the lines gathered so far are returned.
zv_obj_t stream_readlines(zv_obj_t self) {
    zv_obj_t list = zv_obj_new_list(0, nullptr);
    zv_obj_t args[1] = {self};
    for (;;) {
        zv_obj_t line = stream_readline(1, args);
        if (line == zv_const_none || line_is_empty(line)) {
            break;
        }
        zv_obj_list_append(list, line);
    }
    return list;
}

zv_obj_t stream_seek_method(size_t n_args, const zv_obj_t *args) {
    zv_int_t offset = zv_obj_get_int(args[1]);
    int whence = n_args > 2 ? int(zv_obj_get_int(args[2])) : 0;
    // Refused before the stream is asked: it could not represent the result.
    if (whence == 0 && offset < 0) {
        zv_raise_OSError(EINVAL);
    }
    // The seek record holds a 32-bit offset, so a larger value would be silently changed by the
    // cast below.
    if (offset > INT32_MAX || offset < INT32_MIN) {
        zv_raise_OSError(EINVAL);
    }
    int err = 0;
    zv_uint_t pos = zv_stream_seek(args[0], int32_t(offset), whence, &err);
    if (pos == ZV_STREAM_ERROR) {
        zv_raise_OSError(err);
    }
    return zv_obj_new_int_from_uint(pos);
}

// Moves by 0 from the current position (whence 1), which leaves the stream in place and reports
// where it is.
zv_obj_t stream_tell(zv_obj_t self) {
    int err = 0;
    zv_uint_t pos = zv_stream_seek(self, 0, 1, &err);
    if (pos == ZV_STREAM_ERROR) {
        zv_raise_OSError(err);
    }
    return zv_obj_new_int_from_uint(pos);
}

zv_obj_t stream_flush(zv_obj_t self) {
    zv_stream_flush(self);
    return zv_const_none;
}

zv_obj_t stream_close(zv_obj_t self) {
    zv_stream_close(self);
    return zv_const_none;
}

// Looks close up by name instead of calling zv_stream_close, so a close method overridden in a
// Python subclass is the one that runs. The exception details are ignored.
zv_obj_t stream___exit__(size_t n_args, const zv_obj_t *args) {
    (void)n_args;
    zv_obj_t dest[2];
    zv_load_method(args[0], ZV_QSTR_close, dest);
    return zv_call_method_n_kw(0, 0, dest);
}

}  // namespace

// Raises OSError both when the request fails and when the type has no ioctl.
void zv_stream_close(zv_obj_t obj) { stream_ioctl_or_raise(obj, ZV_STREAM_CLOSE); }
void zv_stream_flush(zv_obj_t obj) { stream_ioctl_or_raise(obj, ZV_STREAM_FLUSH); }

zv_obj_t zv_stream_unbuffered_iter(zv_obj_t self) {
    zv_obj_t args[1] = {self};
    zv_obj_t line = stream_readline(1, args);
    // None from EAGAIN ends the iteration just as the end of the stream does. Blank lines do not,
    // since they keep their newline.
    if (line == zv_const_none || line_is_empty(line)) {
        return ZV_OBJ_STOP_ITERATION;
    }
    return line;
}

// In these definitions the limits include the stream itself: 1 to 2 means an optional size.
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_stream_read_obj, 1, 2, stream_read);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_stream_read1_obj, 1, 2, stream_read1);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_stream_readinto_obj, 2, 3, stream_readinto);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_stream_unbuffered_readline_obj, 1, 2, stream_readline);
ZV_DEFINE_CONST_FUN_OBJ_1(zv_stream_unbuffered_readlines_obj, stream_readlines);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_stream_write_obj, 2, 4, stream_write_method);
ZV_DEFINE_CONST_FUN_OBJ_2(zv_stream_write1_obj, stream_write1_method);
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_stream_seek_obj, 2, 3, stream_seek_method);
ZV_DEFINE_CONST_FUN_OBJ_1(zv_stream_tell_obj, stream_tell);
ZV_DEFINE_CONST_FUN_OBJ_1(zv_stream_flush_obj, stream_flush);
ZV_DEFINE_CONST_FUN_OBJ_1(zv_stream_close_obj, stream_close);
// Exactly four: the stream and the three exception values that a with statement passes.
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(zv_stream___exit___obj, 4, 4, stream___exit__);
ZV_DEFINE_CONST_FUN_OBJ_1(zv_identity_obj, zv_identity);

namespace {

// Declared ahead so that the print object can point to it; the definition follows below.
void sys_stdout_strn(void *data, const char *str, size_t len);

}  // namespace

const zv_print_t zv_sys_stdout_print = {nullptr, sys_stdout_strn};

namespace {

zv_obj_t sys_stdout_obj() {
    zv_obj_t sys = zv_module_get_builtin(ZV_QSTR_sys);
    if (sys == ZV_OBJ_NULL) {
        return ZV_OBJ_NULL;
    }
    zv_obj_t dest[2];
    zv_load_method_maybe(sys, ZV_QSTR_stdout, dest);
    return dest[0];
}

void sys_stdout_strn(void *data, const char *str, size_t len) {
    (void)data;
    zv_obj_t out = sys_stdout_obj();
    // Without a sys module, or with a stdout that is not a stream, output goes to the plain print
    // target instead of being lost or raising.
    if (out == ZV_OBJ_NULL || zv_get_stream(out) == nullptr) {
        zv_stdout_print.print_strn(zv_stdout_print.data, str, len);
        return;
    }
    zv_stream_write_adaptor(out, str, len);
}

}  // namespace
