// Byte readers: memory text and block-buffered streams.
#include "py/reader.h"

#include <errno.h>

#include "py/malloc.h"
#include "py/runtime_raise.h"

static zv_uint_t mem_readbyte(void *data) {
    auto *r = static_cast<zv_reader_mem_t *>(data);
    if (r->cur < r->end) {
        return *r->cur++;
    }
    return ZV_READER_EOF;
}

static void mem_close(void *data) {
    auto *r = static_cast<zv_reader_mem_t *>(data);
    if (r->free_len != 0 && r->free_len != size_t(-1)) {
        m_free(const_cast<byte *>(r->beg));
    }
    m_free(r);
}

void zv_reader_new_mem(zv_reader_t *reader, const byte *buf, size_t len, size_t free_len) {
    auto *r = m_new_obj<zv_reader_mem_t>();
    r->free_len = free_len;
    r->beg = buf;
    r->cur = buf;
    r->end = buf + len;
    reader->data = r;
    reader->readbyte = mem_readbyte;
    reader->close = mem_close;
}

namespace {
constexpr size_t kStreamBlock = 64;
struct reader_stream_t {
    void *handle;
    zv_reader_read_fun_t read;
    zv_reader_close_fun_t close;
    size_t len;  // bytes in buf; 0 after the end was seen with pos == len
    size_t pos;
    bool at_end;
    byte buf[kStreamBlock];
};
}  // namespace

static zv_uint_t stream_readbyte(void *data) {
    auto *r = static_cast<reader_stream_t *>(data);
    if (r->pos >= r->len) {
        if (r->at_end) {
            return ZV_READER_EOF;
        }
        r->len = r->read(r->handle, r->buf, kStreamBlock);
        r->pos = 0;
        if (r->len == 0) {
            // A source that reports the end once is not asked again.
            r->at_end = true;
            return ZV_READER_EOF;
        }
        if (r->len > kStreamBlock) {
            r->len = kStreamBlock;  // a misbehaving source never makes us read past buf
        }
    }
    return r->buf[r->pos++];
}

static void stream_close(void *data) {
    auto *r = static_cast<reader_stream_t *>(data);
    if (r->close != nullptr) {
        r->close(r->handle);
    }
    m_free(r);
}

void zv_reader_new_stream(zv_reader_t *reader, void *handle, zv_reader_read_fun_t read, zv_reader_close_fun_t close) {
    auto *r = static_cast<reader_stream_t *>(m_malloc(sizeof(reader_stream_t)));
    r->handle = handle;
    r->read = read;
    r->close = close;
    reader->data = r;
    reader->readbyte = stream_readbyte;
    reader->close = stream_close;
}

// The virtual file system replaces this with the real opener.
[[gnu::weak]] void zv_reader_new_file(zv_reader_t *reader, qstr filename) {
    (void)reader;
    (void)filename;
    zv_raise_OSError(ENOENT);
}
