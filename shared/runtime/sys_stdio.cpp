// sys.stdin, sys.stdout and sys.stderr: text streams over the console.
#include "shared/runtime/sys_stdio.h"

#include <errno.h>

#include "py/runtime.h"
#include "py/stream.h"
#include "supervisor/shared/serial.h"

// Presents the console to Python as three text streams, each with a binary stream beneath it. The
// generic stream methods call the read, write and ioctl handlers through a protocol table, and the
// handlers use the fd in the object's record to decide which direction is allowed. The text layer
// translates line ends, while the binary layer passes bytes unchanged. Input and readiness go
// through two weak functions, so a strong definition elsewhere in the program replaces them
// without a change here. The stream objects are constants, and no input is buffered in them.
__attribute__((weak)) int zv_hal_stdin_rx_chr(void) { return static_cast<unsigned char>(serial_read()); }

// Only read readiness is ever reported; a poll for writing alone gets 0.
__attribute__((weak)) uintptr_t zv_hal_stdio_poll(uintptr_t poll_flags) {
    return (poll_flags & ZV_STREAM_POLL_RD) && serial_bytes_available() ? uintptr_t(ZV_STREAM_POLL_RD) : uintptr_t(0);
}

namespace {

// Unwraps the object before the cast, so handlers must take the record from here rather than cast
// self themselves.
const sys_stdio_obj_t *stdio(zv_obj_t o) { return zv_obj_to_ptr<const sys_stdio_obj_t>(zv_stream_native_obj(o)); }

zv_uint_t stdio_read(zv_obj_t self, void *buf, zv_uint_t size, int *errcode) {
    // Only fd 0 can be read. The error value tells the caller to look in errcode for the reason.
    if (stdio(self)->fd != 0) {
        *errcode = EPERM;
        return ZV_STREAM_ERROR;
    }
    char *p = static_cast<char *>(buf);
    // Blocks until all size bytes have arrived, so there are no short reads; a size of 0 returns
    // at once.
    for (zv_uint_t i = 0; i < size; ++i) {
        int c = zv_hal_stdin_rx_chr();
        // Enter usually arrives as a carriage return, which line readers would not take as an end:
        // "ab\r" is delivered as "ab\n". A CR LF pair becomes two newlines.
        p[i] = c == '\r' ? '\n' : char(c);
    }
    return size;
}

zv_uint_t stdio_write(zv_obj_t self, const void *buf, zv_uint_t size, int *errcode) {
    int fd = stdio(self)->fd;
    // Output and error text both go to the one console, so 1 and 2 behave alike.
    if (fd != 1 && fd != 2) {
        *errcode = EPERM;
        return ZV_STREAM_ERROR;
    }
    zv_hal_stdout_tx_strn_cooked(static_cast<const char *>(buf), size);
    // Counts the caller's bytes, whatever the cooked output adds on the way.
    return size;
}

// The binary layer (sys.stdout.buffer): the console's bytes as they are.
zv_uint_t stdio_buffer_read(zv_obj_t self, void *buf, zv_uint_t size, int *errcode) {
    if (stdio(self)->fd != 0) {
        *errcode = EPERM;
        return ZV_STREAM_ERROR;
    }
    char *p = static_cast<char *>(buf);
    for (zv_uint_t i = 0; i < size; ++i) {
        // No translation here: a carriage return stays byte 13, which binary transfers depend on.
        p[i] = char(zv_hal_stdin_rx_chr());
    }
    return size;
}

zv_uint_t stdio_buffer_write(zv_obj_t self, const void *buf, zv_uint_t size, int *errcode) {
    int fd = stdio(self)->fd;
    if (fd != 1 && fd != 2) {
        *errcode = EPERM;
        return ZV_STREAM_ERROR;
    }
    // Uses the plain output call, so a newline byte goes out without the cooked treatment.
    zv_hal_stdout_tx_strn(static_cast<const char *>(buf), size);
    return size;
}

// Serves both layers, and gives the same answers for all three descriptors.
zv_uint_t stdio_ioctl(zv_obj_t self, zv_uint_t request, uintptr_t arg, int *errcode) {
    (void)self;
    switch (request) {
        case ZV_STREAM_POLL:
            return zv_hal_stdio_poll(arg);
        case ZV_STREAM_CLOSE:
            // Reports success but leaves the console open, so the stream can still be used
            // afterwards.
            return 0;
        case ZV_STREAM_FLUSH:
            return 0;  // nothing is held back: programs that flush stdout must not fail
        default:
            *errcode = EINVAL;
            return ZV_STREAM_ERROR;
    }
}

void stdio_print(const zv_print_t *print, zv_obj_t self, zv_print_kind_t kind) {
    (void)kind;
    // The type name comes from the object, so one function prints both layers: <io.TextIOWrapper
    // 1> for sys.stdout and <io.FileIO 1> for its buffer.
    zv_printf(print, "<io.%s %d>", zv_obj_get_type_str(self), stdio(self)->fd);
}

// close() on a standard stream closes nothing and gives the object back.
zv_obj_t stdio_close(zv_obj_t self) { return self; }
ZV_DEFINE_CONST_FUN_OBJ_1(stdio_close_obj, stdio_close);

// Both types share these methods; what differs comes from their protocol tables. The unbuffered
// line readers matter because a read blocks until its full size has come, so asking for a larger
// chunk would wait beyond the end of the line.
const zv_rom_map_elem_t stdio_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_read), ZV_ROM_PTR(&zv_stream_read_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_readinto), ZV_ROM_PTR(&zv_stream_readinto_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_readline), ZV_ROM_PTR(&zv_stream_unbuffered_readline_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_readlines), ZV_ROM_PTR(&zv_stream_unbuffered_readlines_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_write), ZV_ROM_PTR(&zv_stream_write_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_close), ZV_ROM_PTR(&stdio_close_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_flush), ZV_ROM_PTR(&zv_stream_flush_obj)},
    {ZV_ROM_QSTR(ZV_QSTR___enter__), ZV_ROM_PTR(&zv_identity_obj)},
    {ZV_ROM_QSTR(ZV_QSTR___exit__), ZV_ROM_PTR(&zv_stream___exit___obj)},
};
ZV_DEFINE_CONST_DICT(stdio_locals_dict, stdio_locals_table);

const zv_stream_p_t stdio_stream_p = {0, stdio_read, stdio_write, stdio_ioctl, 1, 0, 0, 0};
const zv_stream_p_t stdio_buffer_stream_p = {0, stdio_buffer_read, stdio_buffer_write, stdio_ioctl, 0, 0, 0, 0};

// Declared ahead of its definition because stdio_attr takes the address of an element.
extern const sys_stdio_obj_t stdio_buffer_objs[3];

void stdio_attr(zv_obj_t self, qstr attr, zv_obj_t *dest) {
    // A null dest[0] marks a load. Stores, deletes and other names leave dest as it was.
    if (dest[0] == ZV_OBJ_NULL && attr == ZV_QSTR_buffer) {
        dest[0] = zv_obj_from_ptr(&stdio_buffer_objs[stdio(self)->fd]);
    }
}

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_textio_wrapper, ZV_QSTR_TextIOWrapper, ZV_TYPEFLAG_ITER_SLOT_IS_STREAM,
    print, stdio_print, attr, stdio_attr, iternext, zv_stream_unbuffered_iter, protocol, &stdio_stream_p,
    locals_dict, &stdio_locals_dict);

// Has no attribute handler, so a binary stream offers no buffer of its own.
ZV_DEFINE_CONST_OBJ_TYPE(zv_type_stdio_buffer, ZV_QSTR_FileIO, ZV_TYPEFLAG_ITER_SLOT_IS_STREAM,
    print, stdio_print, iternext, zv_stream_unbuffered_iter, protocol, &stdio_buffer_stream_p,
    locals_dict, &stdio_locals_dict);

const sys_stdio_obj_t zv_sys_stdin_obj = {{&zv_type_textio_wrapper}, 0};
const sys_stdio_obj_t zv_sys_stdout_obj = {{&zv_type_textio_wrapper}, 1};
const sys_stdio_obj_t zv_sys_stderr_obj = {{&zv_type_textio_wrapper}, 2};

namespace {

// Indexed by fd in stdio_attr, so the element at position i must carry fd i.
const sys_stdio_obj_t stdio_buffer_objs[3] = {
    {{&zv_type_stdio_buffer}, 0}, {{&zv_type_stdio_buffer}, 1}, {{&zv_type_stdio_buffer}, 2}};

}  // namespace
