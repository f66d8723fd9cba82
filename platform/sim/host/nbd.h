// The USB drive as the host computer sees it, served over the NBD protocol (fixed
// newstyle handshake, simple replies) so that unmodified NBD clients read and write it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// NBD error numbers (the protocol's own, Linux-valued).
constexpr uint32_t kNbdEPERM = 1;
constexpr uint32_t kNbdEIO = 5;
constexpr uint32_t kNbdENOMEM = 12;
constexpr uint32_t kNbdEINVAL = 22;
constexpr uint32_t kNbdENOSPC = 28;
constexpr uint32_t kNbdEOVERFLOW = 75;
constexpr uint32_t kNbdESHUTDOWN = 108;

// What the server serves. Byte offsets; every call gets a range inside the export.
class NbdBackend {
public:
    virtual ~NbdBackend() = default;
    // The export's size in bytes; false: nothing to serve now.
    virtual bool size(uint64_t* bytes) = 0;
    virtual bool read_only() = 0;
    // 0 or an NBD error number.
    virtual uint32_t read(uint64_t offset, uint32_t length, uint8_t* out) = 0;
    virtual uint32_t write(uint64_t offset, uint32_t length, const uint8_t* data) = 0;
    virtual uint32_t flush() = 0;
};

// Serves one client on fd until it disconnects or breaks the protocol; closes nothing.
// The export names accepted (the first is the one NBD_OPT_LIST reports).
void nbd_serve(int fd, NbdBackend& backend, const std::vector<std::string>& names);

// The device's mass-storage unit (sim/usb.h) as an NBD export: byte ranges become
// sector transfers, partial sectors are read, merged and written back.
class MscNbdBackend : public NbdBackend {
public:
    bool size(uint64_t* bytes) override;
    bool read_only() override;
    uint32_t read(uint64_t offset, uint32_t length, uint8_t* out) override;
    uint32_t write(uint64_t offset, uint32_t length, const uint8_t* data) override;
    uint32_t flush() override;

private:
    uint32_t sector_size_ = 512;
};

// The chip's drive service: accepts clients on listen_fd once the device is attached,
// each served on its own thread through MscNbdBackend. Never returns.
[[noreturn]] void nbd_listen_service(int listen_fd);

}  // namespace sim
