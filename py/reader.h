// Byte sources for the lexer: a text in memory, or a file read piece by piece.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/obj.h"

#define ZV_READER_EOF (zv_uint_t(-1))

struct zv_reader_t {
    void *data;
    zv_uint_t (*readbyte)(void *data);  // 0..255, or ZV_READER_EOF
    void (*close)(void *data);
};

struct zv_reader_mem_t {
    size_t free_len;  // 0: the caller owns the text; all bits set: text in read-only memory
    const byte *beg;
    const byte *cur;
    const byte *end;
};

// A reader over buf[0..len). close frees buf (m_free) only when free_len is neither 0
// nor all bits set, then the reader record.
void zv_reader_new_mem(zv_reader_t *reader, const byte *buf, size_t len, size_t free_len);

// A reader that pulls bytes through a read function in blocks, for files and other
// streams: read(handle, buf, size) returns the bytes read (0 at the end); close(handle)
// runs once when the reader is closed. The block buffer lives on the heap.
typedef size_t (*zv_reader_read_fun_t)(void *handle, byte *buf, size_t size);
typedef void (*zv_reader_close_fun_t)(void *handle);
void zv_reader_new_stream(zv_reader_t *reader, void *handle, zv_reader_read_fun_t read, zv_reader_close_fun_t close);

// The file reader belongs to the virtual file system, which opens the file and hands
// it to zv_reader_new_stream; without one every open fails with OSError(ENOENT).
void zv_reader_new_file(zv_reader_t *reader, qstr filename);
