// The stream protocol: three native operations a type provides (read, write, control)
// and the generic methods every stream type shares through its attribute table.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/obj.h"
#include "py/objfun.h"

// What read/write/ioctl return on failure, with *errcode set (firmware errno values).
#define ZV_STREAM_ERROR (zv_uint_t(-1))

// Control requests.
enum : unsigned {
    ZV_STREAM_FLUSH = 1,
    ZV_STREAM_SEEK = 2,
    ZV_STREAM_POLL = 3,
    ZV_STREAM_CLOSE = 4,
    ZV_STREAM_GET_BUFFER_SIZE = 11,
};

// Poll flags.
enum : uintptr_t {
    ZV_STREAM_POLL_RD = 1,
    ZV_STREAM_POLL_WR = 4,
};

// The argument of ZV_STREAM_SEEK; the new position comes back in `offset`.
struct zv_stream_seek_t {
    int32_t offset;
    int whence;  // 0 from the start, 1 from the current position, 2 from the end
};

typedef zv_uint_t (*zv_stream_read_fun_t)(zv_obj_t obj, void *buf, zv_uint_t size, int *errcode);
typedef zv_uint_t (*zv_stream_write_fun_t)(zv_obj_t obj, const void *buf, zv_uint_t size, int *errcode);
typedef zv_uint_t (*zv_stream_ioctl_fun_t)(zv_obj_t obj, zv_uint_t request, uintptr_t arg, int *errcode);

// Stored in the type's protocol slot. Any operation may be null (not supported).
struct zv_stream_p_t {
    uint16_t name;  // 0: stream records are not tagged
    zv_stream_read_fun_t read;
    zv_stream_write_fun_t write;
    zv_stream_ioctl_fun_t ioctl;
    uint8_t is_text : 1;
    // Set on the USB serial stream; no generic operation consults them.
    uint8_t pyserial_readinto_compatibility : 1;
    uint8_t pyserial_read_compatibility : 1;
    uint8_t pyserial_dont_return_none_compatibility : 1;
};

// Flags for zv_get_stream_raise.
enum : unsigned {
    ZV_STREAM_OP_READ = 1,
    ZV_STREAM_OP_WRITE = 2,
    ZV_STREAM_OP_IOCTL = 4,
};

// Flags for zv_stream_rw.
enum : unsigned {
    ZV_STREAM_RW_READ = 0,
    ZV_STREAM_RW_WRITE = 2,
    ZV_STREAM_RW_ONCE = 1,
};

// The record of the object's type (its native base for instances of user subclasses), or null.
const zv_stream_p_t *zv_get_stream(zv_obj_t obj);
// The same; OSError when there is none or it lacks an operation named in flags.
const zv_stream_p_t *zv_get_stream_raise(zv_obj_t obj, unsigned flags);
// The object the stream operations act on: obj itself, or the native base of an
// instance of a user subclass.
zv_obj_t zv_stream_native_obj(zv_obj_t obj);

// Transfers until size bytes, end of stream or an error (errcode set; EAGAIN after some
// bytes is not an error). Returns the bytes moved.
zv_uint_t zv_stream_rw(zv_obj_t obj, void *buf, zv_uint_t size, int *errcode, unsigned flags);
#define zv_stream_write_exactly(obj, buf, size, err) zv_stream_rw(obj, const_cast<void *>(static_cast<const void *>(buf)), size, err, ZV_STREAM_RW_WRITE)
#define zv_stream_read_exactly(obj, buf, size, err) zv_stream_rw(obj, buf, size, err, ZV_STREAM_RW_READ)

// An int count, None when nothing could be written without blocking; OSError on failure.
zv_obj_t zv_stream_write(zv_obj_t obj, const void *buf, size_t len, unsigned flags);
// A printer's write function: self is the stream object; errors are dropped.
void zv_stream_write_adaptor(void *self, const char *buf, size_t len);
// New position, or ZV_STREAM_ERROR with errcode set.
zv_uint_t zv_stream_seek(zv_obj_t obj, int32_t offset, int whence, int *errcode);
// Control requests 4 and 1; an error raises OSError.
void zv_stream_close(zv_obj_t obj);
void zv_stream_flush(zv_obj_t obj);

// The generic methods, for the attribute tables of stream types.
extern const zv_obj_fun_builtin_var_t zv_stream_read_obj;
extern const zv_obj_fun_builtin_var_t zv_stream_read1_obj;
extern const zv_obj_fun_builtin_var_t zv_stream_readinto_obj;
extern const zv_obj_fun_builtin_var_t zv_stream_unbuffered_readline_obj;
extern const zv_obj_fun_builtin_fixed_t zv_stream_unbuffered_readlines_obj;
extern const zv_obj_fun_builtin_var_t zv_stream_write_obj;
extern const zv_obj_fun_builtin_fixed_t zv_stream_write1_obj;
extern const zv_obj_fun_builtin_var_t zv_stream_seek_obj;
extern const zv_obj_fun_builtin_fixed_t zv_stream_tell_obj;
extern const zv_obj_fun_builtin_fixed_t zv_stream_flush_obj;
extern const zv_obj_fun_builtin_fixed_t zv_stream_close_obj;
extern const zv_obj_fun_builtin_var_t zv_stream___exit___obj;
// __enter__ of every stream: the object itself.
extern const zv_obj_fun_builtin_fixed_t zv_identity_obj;

// The iternext of types flagged ZV_TYPEFLAG_ITER_SLOT_IS_STREAM: the next line, until
// an empty one.
zv_obj_t zv_stream_unbuffered_iter(zv_obj_t self);

// A printer that writes to sys.stdout through its stream (the console before sys exists).
extern const zv_print_t zv_sys_stdout_print;
