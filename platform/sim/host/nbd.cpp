/*
 * Serves block storage over the NBD protocol, with the USB mass-storage unit as the backing drive.
 * nbd_listen_service() accepts clients and gives each a thread, in which nbd_serve() negotiates
 * options until the client picks an export, then hands over to transmission() for the read, write
 * and flush requests. Those go to an NbdBackend; MscNbdBackend turns byte ranges into whole-sector
 * USB transfers. It must have answered size() before a read or write, because that call stores the
 * sector size they divide by, and the negotiation keeps this order. Both phases depend on
 * consuming exactly the bytes a message announces, since nothing else marks where the next one
 * starts.
 */
#include "nbd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "sim/usb.h"

namespace sim {

namespace {

constexpr uint64_t kNbdMagic = 0x4e42444d41474943ull;  // "NBDMAGIC"
constexpr uint64_t kOptMagic = 0x49484156454f5054ull;  // "IHAVEOPT"
constexpr uint64_t kReplyMagic = 0x0003e889045565a9ull;
constexpr uint32_t kRequestMagic = 0x25609513u;
constexpr uint32_t kSimpleReplyMagic = 0x67446698u;

constexpr uint16_t kFlagFixedNewstyle = 1;
constexpr uint16_t kFlagNoZeroes = 2;

constexpr uint16_t kTxHasFlags = 1 << 0;
constexpr uint16_t kTxReadOnly = 1 << 1;
constexpr uint16_t kTxSendFlush = 1 << 2;
constexpr uint16_t kTxSendFua = 1 << 3;

constexpr uint32_t kOptExportName = 1;
constexpr uint32_t kOptAbort = 2;
constexpr uint32_t kOptList = 3;
constexpr uint32_t kOptInfo = 6;
constexpr uint32_t kOptGo = 7;

constexpr uint32_t kRepAck = 1;
constexpr uint32_t kRepServer = 2;
constexpr uint32_t kRepInfo = 3;
// In option replies the top bit marks an error, which is how a client tells these from the replies
// above.
constexpr uint32_t kRepErrUnsup = 0x80000001u;
constexpr uint32_t kRepErrInvalid = 0x80000003u;
constexpr uint32_t kRepErrUnknown = 0x80000006u;
constexpr uint32_t kRepErrShutdown = 0x80000007u;

constexpr uint16_t kInfoExport = 0;
constexpr uint16_t kInfoBlockSize = 3;

constexpr uint16_t kCmdRead = 0;
constexpr uint16_t kCmdWrite = 1;
constexpr uint16_t kCmdDisc = 2;
constexpr uint16_t kCmdFlush = 3;
constexpr uint16_t kCmdFlagFua = 1 << 0;

constexpr uint32_t kMaxOptionLength = 64 * 1024;   // no sane option is longer
// Limits the buffer one request can make the server allocate, and is announced to clients as the
// largest block size.
constexpr uint32_t kMaxPayload = 32u * 1024 * 1024;

// A stream socket may deliver a message in pieces, so this loops until len bytes are in. False
// means an error or that the peer closed, even if part of the data had arrived.
bool read_all(int fd, void* buf, size_t len) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

bool write_all(int fd, const void* buf, size_t len) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (len) {
        // MSG_NOSIGNAL turns a vanished client into an error return; otherwise SIGPIPE could end
        // the whole process.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// NBD numbers travel high byte first: 0x1234 is appended as 12 34. Shifting makes this independent
// of the machine's own byte order.
void put16(std::string& s, uint16_t v) {
    for (int i = 1; i >= 0; --i) s.push_back(char(v >> (8 * i)));
}
void put32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(char(v >> (8 * i)));
}
void put64(std::string& s, uint64_t v) {
    for (int i = 7; i >= 0; --i) s.push_back(char(v >> (8 * i)));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte promotes to signed int, and shifting one of 0x80
// or more by 24 would reach the sign bit.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

// Sends a 20-byte header (8 + 4 + 4 + 4) and the data in one buffer. The option number is echoed
// so that the client can match the reply to its request.
bool send_option_reply(int fd, uint32_t option, uint32_t type, const std::string& data = {}) {
    std::string s;
    put64(s, kReplyMagic);
    put32(s, option);
    put32(s, type);
    put32(s, uint32_t(data.size()));
    s += data;
    return write_all(fd, s.data(), s.size());
}

// The cookie goes back unchanged, since the client uses it to match replies. Data is attached only
// when error is 0: after an error the client expects the 16-byte header alone, and extra bytes
// would be taken for the next reply.
bool send_simple_reply(int fd, uint32_t error, uint64_t cookie, const uint8_t* data = nullptr, size_t len = 0) {
    std::string s;
    put32(s, kSimpleReplyMagic);
    put32(s, error);
    put64(s, cookie);
    if (error == 0 && data != nullptr) s.append(reinterpret_cast<const char*>(data), len);
    return write_all(fd, s.data(), s.size());
}

// Reads and drops a payload that is too long to store, keeping the stream in step so that the
// session can go on after an error reply.
bool discard(int fd, uint64_t len) {
    uint8_t buf[4096];
    while (len) {
        size_t k = size_t(std::min<uint64_t>(len, sizeof buf));
        if (!read_all(fd, buf, k)) return false;
        len -= k;
    }
    return true;
}

uint16_t transmission_flags(NbdBackend& b) {
    uint16_t f = kTxHasFlags | kTxSendFlush | kTxSendFua;
    if (b.read_only()) f |= kTxReadOnly;
    return f;
}

// The transmission phase; returns when the client disconnects or breaks the protocol.
void transmission(int fd, NbdBackend& backend, uint64_t export_size, bool read_only) {
    // Kept across requests, so its capacity is reused.
    std::vector<uint8_t> buf;
    for (;;) {
        // Magic 4, flags 2, type 2, cookie 8, offset 8 and length 4 make 28 bytes.
        uint8_t req[28];
        if (!read_all(fd, req, sizeof req)) return;
        if (get32(req) != kRequestMagic) return;  // out of step: nothing can be trusted
        uint16_t flags = get16(req + 4);
        uint16_t type = get16(req + 6);
        uint64_t cookie = get64(req + 8);
        uint64_t offset = get64(req + 16);
        uint32_t length = get32(req + 24);
        // Written without offset + length, which could wrap around 64 bits. The first test keeps
        // the subtraction from going below zero. With an export of 1000 bytes, offset 900 and
        // length 200, it compares 200 with 100 and refuses.
        bool in_range = offset <= export_size && length <= export_size - offset;
        switch (type) {
        case kCmdRead: {
            uint32_t err = 0;
            if (length > kMaxPayload) err = kNbdEOVERFLOW;
            else if (!in_range) err = kNbdEINVAL;
            if (err == 0) {
                // Resized only after the length check, so a request cannot ask for more than
                // kMaxPayload. A zero-length read succeeds without touching the backend.
                buf.resize(length);
                if (length) err = backend.read(offset, length, buf.data());
            }
            // After an error buf may still hold bytes of an earlier request; send_simple_reply()
            // leaves them out because err is not 0.
            if (!send_simple_reply(fd, err, cookie, buf.data(), length)) return;
            break;
        }
        case kCmdWrite: {
            // The payload follows whatever the answer is.
            if (length > kMaxPayload) {
                if (!discard(fd, length) || !send_simple_reply(fd, kNbdEOVERFLOW, cookie)) return;
                break;
            }
            buf.resize(length);
            // The payload is taken off the socket before any refusal below; otherwise its bytes
            // would be read as the next request header.
            if (!read_all(fd, buf.data(), length)) return;
            uint32_t err = 0;
            if (read_only) err = kNbdEPERM;
            else if (!in_range) err = kNbdENOSPC;
            else if (length) err = backend.write(offset, length, buf.data());
            // Forced unit access is met by flushing the whole backend before the reply goes out. A
            // failed flush therefore fails the write.
            if (err == 0 && (flags & kCmdFlagFua)) err = backend.flush();
            if (!send_simple_reply(fd, err, cookie)) return;
            break;
        }
        case kCmdFlush:
            if (!send_simple_reply(fd, backend.flush(), cookie)) return;
            break;
        case kCmdDisc:
            return;
        default:
            if (!send_simple_reply(fd, kNbdEINVAL, cookie)) return;
            break;
        }
    }
}

}  // namespace

// Runs one client session and returns when it ends, for whatever reason. The descriptor stays open
// for the caller to close.
void nbd_serve(int fd, NbdBackend& backend, const std::vector<std::string>& names) {
    std::string hello;
    put64(hello, kNbdMagic);
    put64(hello, kOptMagic);
    put16(hello, kFlagFixedNewstyle | kFlagNoZeroes);
    if (!write_all(fd, hello.data(), hello.size())) return;
    uint8_t cf[4];
    if (!read_all(fd, cf, 4)) return;
    uint32_t client_flags = get32(cf);
    if (client_flags & ~uint32_t(kFlagFixedNewstyle | kFlagNoZeroes)) return;  // flags we do not know
    // Affects only the old export-name reply, which otherwise ends in 124 zero bytes.
    bool no_zeroes = (client_flags & kFlagNoZeroes) != 0;

    auto known = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    std::vector<uint8_t> data;
    for (;;) {
        uint8_t head[16];
        if (!read_all(fd, head, sizeof head)) return;
        if (get64(head) != kOptMagic) return;
        uint32_t option = get32(head + 8);
        uint32_t length = get32(head + 12);
        if (length > kMaxOptionLength) {
            // The oversized data is drained first, so the next loop finds a fresh option header.
            if (!discard(fd, length) || !send_option_reply(fd, option, kRepErrInvalid)) return;
            continue;
        }
        data.resize(length);
        // Reading the data before looking at the option lets unsupported options be refused
        // without losing step.
        if (length && !read_all(fd, data.data(), length)) return;

        switch (option) {
        case kOptExportName: {
            std::string name(data.begin(), data.end());
            uint64_t size = 0;
            // This option has no error reply: an export we cannot serve ends the session.
            if (!known(name) || !backend.size(&size)) return;
            bool ro = backend.read_only();
            std::string s;
            put64(s, size);
            put16(s, transmission_flags(backend));
            // Size 8, flags 2 and padding 124 give a reply of 134 bytes, or 10 when the client
            // declined the zeroes.
            if (!no_zeroes) s.append(124, '\0');
            if (!write_all(fd, s.data(), s.size())) return;
            transmission(fd, backend, size, ro);
            return;
        }
        case kOptAbort:
            // The result is ignored because the session ends either way.
            send_option_reply(fd, option, kRepAck);
            return;
        case kOptList: {
            if (length != 0) {
                if (!send_option_reply(fd, option, kRepErrInvalid)) return;
                break;
            }
            // One reply per name, then the acknowledgement that ends the list.
            for (const std::string& n : names) {
                std::string s;
                put32(s, uint32_t(n.size()));
                s += n;
                if (!send_option_reply(fd, option, kRepServer, s)) return;
            }
            if (!send_option_reply(fd, option, kRepAck)) return;
            break;
        }
        case kOptInfo:
        case kOptGo: {
            // name length, name, number of info requests, the requests
            bool valid = length >= 6;
            uint32_t name_len = valid ? get32(data.data()) : 0;
            // The 6 bytes are the name length field and the request count. Comparing with length -
            // 6 keeps a huge name_len from overflowing a sum, and makes the read of n_info below
            // stay inside data.
            valid = valid && name_len <= length - 6;
            uint16_t n_info = valid ? get16(data.data() + 4 + name_len) : 0;
            // The length must match exactly: a 6-byte name with one request needs 4 + 6 + 2 + 2 =
            // 14 bytes.
            valid = valid && length == 4 + name_len + 2 + 2u * n_info;
            if (!valid) {
                if (!send_option_reply(fd, option, kRepErrInvalid)) return;
                break;
            }
            std::string name(data.begin() + 4, data.begin() + 4 + name_len);
            bool want_block_size = false;
            for (uint16_t i = 0; i < n_info; ++i) {
                // Block size is the one request looked for. Others are passed over, and the export
                // information is sent whether it was asked for or not.
                if (get16(data.data() + 4 + name_len + 2 + 2 * i) == kInfoBlockSize) want_block_size = true;
            }
            if (!known(name)) {
                if (!send_option_reply(fd, option, kRepErrUnknown)) return;
                break;
            }
            uint64_t size = 0;
            if (!backend.size(&size)) {
                // The session stays in negotiation, so a client may try again once the capacity
                // can be read.
                if (!send_option_reply(fd, option, kRepErrShutdown)) return;
                break;
            }
            bool ro = backend.read_only();
            std::string info;
            put16(info, kInfoExport);
            put64(info, size);
            put16(info, transmission_flags(backend));
            if (!send_option_reply(fd, option, kRepInfo, info)) return;
            if (want_block_size) {
                std::string bs;
                put16(bs, kInfoBlockSize);
                // Minimum, preferred and maximum block size, in that order.
                put32(bs, 512);
                put32(bs, 4096);
                put32(bs, kMaxPayload);
                if (!send_option_reply(fd, option, kRepInfo, bs)) return;
            }
            if (!send_option_reply(fd, option, kRepAck)) return;
            // Info and Go share the same answers; only Go leaves negotiation, using the size just
            // announced as the limit for later requests.
            if (option == kOptGo) {
                transmission(fd, backend, size, ro);
                return;
            }
            break;
        }
        default:
            if (!send_option_reply(fd, option, kRepErrUnsup)) return;
            break;
        }
    }
}

// --- the mass-storage unit as an export -------------------------------------------

namespace {

uint32_t nbd_error_of(MscResult r) {
    switch (r) {
    case MscResult::Ok: return 0;
    case MscResult::WriteProtected: return kNbdEPERM;
    case MscResult::OutOfRange: return kNbdEINVAL;
    case MscResult::NotAttached: return kNbdESHUTDOWN;
    case MscResult::NoMedia:
    case MscResult::Failed: return kNbdEIO;
    }
    // Reached for a value outside the enumerators, which then counts as an I/O error.
    return kNbdEIO;
}

constexpr uint32_t kChunkSectors = 128;  // one transfer's worth

}  // namespace

// Also caches the sector size for read() and write(). A sector size of 0 is refused because both
// divide by it. The product is formed in 64 bits, as a 32-bit one would wrap from 4 GiB up.
bool MscNbdBackend::size(uint64_t* bytes) {
    uint32_t sectors = 0, sector_size = 0;
    if (usb_msc_capacity(&sectors, &sector_size) != MscResult::Ok || sector_size == 0) return false;
    sector_size_ = sector_size;
    *bytes = uint64_t(sectors) * sector_size;
    return true;
}

// Asks the unit at each call; a status other than WriteProtected, errors included, counts as
// writable.
bool MscNbdBackend::read_only() { return usb_msc_status() == MscResult::WriteProtected; }

// Reads whole sectors into chunk and copies out the wanted part. With 512-byte sectors, offset 700
// and length 1000 give sector 1, skip 188 and count (188 + 1000 + 511) / 512 = 3. On an error out
// may already be partly filled.
uint32_t MscNbdBackend::read(uint64_t offset, uint32_t length, uint8_t* out) {
    const uint64_t ss = sector_size_;
    std::vector<uint8_t> chunk;
    while (length) {
        uint64_t sector = offset / ss;
        uint64_t skip = offset % ss;
        // Subtracting skip ends a full chunk on a sector boundary, so later rounds start with skip
        // 0.
        uint64_t want = std::min<uint64_t>(length, kChunkSectors * ss - skip);
        uint32_t count = uint32_t((skip + want + ss - 1) / ss);
        chunk.resize(count * ss);
        MscResult r = usb_msc_read(uint32_t(sector), count, chunk.data());
        if (r != MscResult::Ok) return nbd_error_of(r);
        std::memcpy(out, chunk.data() + skip, size_t(want));
        out += want;
        offset += want;
        length -= uint32_t(want);
    }
    return 0;
}

// Splits the range as read() does, but fills in the edge sectors before writing. Chunks written
// before an error remain on the drive.
uint32_t MscNbdBackend::write(uint64_t offset, uint32_t length, const uint8_t* data) {
    const uint64_t ss = sector_size_;
    std::vector<uint8_t> chunk;
    while (length) {
        uint64_t sector = offset / ss;
        uint64_t skip = offset % ss;
        uint64_t take = std::min<uint64_t>(length, kChunkSectors * ss - skip);
        uint32_t count = uint32_t((skip + take + ss - 1) / ss);
        chunk.resize(count * ss);
        // Partial sectors at either end keep what the drive has there.
        bool partial = skip != 0 || (skip + take) % ss != 0;
        if (partial) {
            if (skip != 0) {
                MscResult r = usb_msc_read(uint32_t(sector), 1, chunk.data());
                if (r != MscResult::Ok) return nbd_error_of(r);
            }
            // The last sector is read only if it is not the one already fetched above. Offset 100,
            // length 50 has count 1 and needs one read; offset 0, length 700 with 512-byte sectors
            // skips the first read and fetches sector 1 here. Sectors in between are fully
            // overwritten and need no read.
            if ((skip + take) % ss != 0 && (count > 1 || skip == 0)) {
                MscResult r = usb_msc_read(uint32_t(sector + count - 1), 1, chunk.data() + (count - 1) * ss);
                if (r != MscResult::Ok) return nbd_error_of(r);
            }
        }
        // Must follow the reads above, which would otherwise replace the new data with the old.
        std::memcpy(chunk.data() + skip, data, size_t(take));
        MscResult r = usb_msc_write(uint32_t(sector), count, chunk.data());
        if (r != MscResult::Ok) return nbd_error_of(r);
        data += take;
        offset += take;
        length -= uint32_t(take);
    }
    return 0;
}

uint32_t MscNbdBackend::flush() { return nbd_error_of(usb_msc_sync()); }

// Does not return, so it needs a thread of its own.
void nbd_listen_service(int listen_fd) {
    for (;;) {
        // Until the device is on the bus, clients wait in the listen queue.
        if (!usb_wait_attached()) {
            // pause() returns after a handled signal, hence the loop around it.
            for (;;) pause();
        }
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call, or a client that left before it was accepted, does not affect
            // the listening socket.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            for (;;) pause();  // the socket is gone: nothing more to serve
        }
        // Detached, so a slow client does not hold up accept4(). fd is captured by value because
        // the loop variable is gone by the time the thread uses it, and the thread closes it. Each
        // session has its own backend, so the cached sector size is not shared between threads.
        std::thread([fd] {
            MscNbdBackend backend;
            nbd_serve(fd, backend, {"", "TAVRIN"});
            ::close(fd);
        }).detach();
    }
}

}  // namespace sim
