// The flash models. The board's chip is the DK's 8 MiB Macronix QSPI NOR flash over the
// --flash image file; the SoC's internal flash (1 MiB, holding the firmware partitions
// on the chip) lives in RAM only, since nothing of ours keeps data there.
//
// NOR rules: programming can only clear bits. A write that would set one is counted
// as a violation and fails with -Z_EIO, and the cells end up as the chip leaves them:
// the AND of old and new contents. Every write and erase reaching the QSPI chip is one
// operation, numbered from 1; faults are armed against those numbers.
#include "device_classes.h"
#include <zephyr/sys/errno_values.h>

#include <zephyr/drivers/flash.h>
#include <zephyr/storage/flash_map.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sim/board.h>
#include <sim/flash.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using sim::devices::kFlashClass;

namespace {

// One flash chip as its device's data pointer sees it. Reads come from cells; writes and erases
// change cells first and then, when fd is open, copy the same range to the image. The mutex guards
// everything that changes after start-up, while size, page_size and params stay fixed and are read
// without it.
struct Chip {
    uint32_t size;
    uint32_t page_size;
    flash_parameters params;
    bool board_chip;                 // counts operations and takes faults
    std::mutex mutex;
    std::vector<uint8_t> cells;      // mirror of the image, the file is written through
    int fd = -1;
    // Indexed by page number, offset / page_size.
    std::vector<uint32_t> erase_counts;
    uint64_t operations = 0;
    uint64_t nor_violations = 0;
    sim::FlashFaultKind fault = sim::FlashFaultKind::None;
    uint64_t fault_op = 0;
};

// Both initialisers are positional, so a field added or moved in Chip must be matched here. The
// params pair is write block size, then erased byte value.
Chip g_qspi{sim::kFlashSize, sim::kFlashPageSize, {1, 0xff}, true, {}, {}, -1, {}, 0, 0,
            sim::FlashFaultKind::None, 0};
Chip g_internal{1024 * 1024, 4096, {4, 0xff}, false, {}, {}, -1, {}, 0, 0, sim::FlashFaultKind::None, 0};

// Shared with the device record below: flash_open flips the second field, and from then on chip_of
// accepts the QSPI chip.
device_state g_qspi_state{0, false};     // ready once an image is open
// Ready from the start, since this chip has no image to wait for; its cells appear on first
// access.
device_state g_internal_state{0, true};

// The class check has to come before the cast, because data points at a Chip only for flash
// devices. Null covers both a wrong device and one that is not ready, and read, write and erase
// turn it into -Z_ENODEV.
Chip* chip_of(const device* dev) {
    if (!sim::devices::is_a(dev, kFlashClass) || !device_is_ready(dev)) return nullptr;
    return static_cast<Chip*>(dev->data);
}

// Lock held. Allocates the RAM-only chip's cells on first use.
void ensure_cells(Chip& c) {
    // The QSPI chip arrives here with cells already loaded, because chip_of refuses it until
    // flash_open has filled them. Only the internal chip takes this branch.
    if (c.cells.empty()) {
        c.cells.assign(c.size, c.params.erase_value);
        c.erase_counts.assign(c.size / c.page_size, 0);
    }
}

// Subtracting from size, rather than adding offset and len, keeps a huge len from wrapping past
// the check. With size 0x100000 and offset 0xff000, a len of 0x1000 passes and 0x1001 fails. An
// offset equal to size passes only with len 0.
bool in_range(const Chip& c, off_t offset, size_t len) {
    return offset >= 0 && static_cast<uint64_t>(offset) <= c.size &&
           len <= c.size - static_cast<uint64_t>(offset);
}

// Lock held. Numbers the operation and applies an armed fault: true when it must fail.
bool operation_fails(Chip& c) {
    if (!c.board_chip) return false;
    // The count goes up even when the operation is then made to fail, so later operations keep
    // their numbers.
    const uint64_t op = ++c.operations;
    if (c.fault_op != op) return false;
    // Called before the operation has touched the cells or the image.
    if (c.fault == sim::FlashFaultKind::PowerCut) sim::board_power_cut();
    return c.fault == sim::FlashFaultKind::Fail;
}

// Lock held. Writes the changed range through to the image so a killed process keeps it.
bool store(Chip& c, uint32_t offset, size_t len) {
    // A chip without an image has nothing to write through, which counts as success.
    if (c.fd < 0) return true;
    const uint8_t* p = c.cells.data() + offset;
    while (len > 0) {
        // The file offset is the position within cells, so image and mirror share one layout.
        // pwrite may take less than asked, hence the loop over what remains.
        const ssize_t n = pwrite(c.fd, p, len, static_cast<off_t>(p - c.cells.data()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The api slot holds the class tag that is_a compares, and the last slot holds the Chip that
// chip_of returns.
extern "C" const struct device sim_device_DT_N_mx25r64 = {"mx25r6435f@0", nullptr, &kFlashClass, &g_qspi_state,
                                                          &g_qspi};
extern "C" const struct device sim_device_DT_N_flash_controller = {"flash-controller@39000", nullptr, &kFlashClass,
                                                                   &g_internal_state, &g_internal};

extern "C" int flash_read(const struct device* dev, off_t offset, void* data, size_t len) {
    Chip* c = chip_of(dev);
    if (c == nullptr) return -Z_ENODEV;
    if (!in_range(*c, offset, len)) return -Z_EINVAL;
    // Taken before ensure_cells, which may allocate the cells, and held through the copy so a
    // concurrent write is never seen half done.
    std::lock_guard lock(c->mutex);
    ensure_cells(*c);
    if (len > 0) std::memcpy(data, c->cells.data() + offset, len);
    return 0;
}

extern "C" int flash_write(const struct device* dev, off_t offset, const void* data, size_t len) {
    Chip* c = chip_of(dev);
    if (c == nullptr) return -Z_ENODEV;
    if (!in_range(*c, offset, len)) return -Z_EINVAL;
    const size_t block = c->params.write_block_size;
    // The QSPI block size of 1 lets any offset and length through. The internal chip's 4 rejects
    // offset 2 or length 6. Requests refused here or above get no operation number.
    if (static_cast<size_t>(offset) % block != 0 || len % block != 0) return -Z_EINVAL;
    if (len == 0) return 0;  // nothing reaches the chip
    std::lock_guard lock(c->mutex);
    ensure_cells(*c);
    // An injected failure leaves the cells and the image as they were, unlike the NOR violation
    // below.
    if (operation_fails(*c)) return -Z_EIO;
    const auto* src = static_cast<const uint8_t*>(data);
    uint8_t* cells = c->cells.data() + offset;
    bool sets_bits = false;
    for (size_t i = 0; i < len; ++i) {
        // Tested before the AND overwrites the old cell. Writing 0x1f over 0xf0 gives 0x1f & 0x0f
        // = 0x0f, so bits would have to be set; the cell ends up as 0x10. The loop goes on after a
        // violation, so the whole range is programmed.
        if (src[i] & ~cells[i]) sets_bits = true;
        cells[i] &= src[i];
    }
    // Stored before the violation is reported, so the image also holds the ANDed contents when the
    // call fails.
    const bool stored = store(*c, static_cast<uint32_t>(offset), len);
    if (sets_bits) {
        ++c->nor_violations;
        return -Z_EIO;
    }
    return stored ? 0 : -Z_EIO;
}

extern "C" int flash_erase(const struct device* dev, off_t offset, size_t size) {
    Chip* c = chip_of(dev);
    if (c == nullptr) return -Z_ENODEV;
    if (!in_range(*c, offset, size)) return -Z_EINVAL;
    // The range check above has already ruled out negative and oversized offsets, so the narrowing
    // cast loses nothing.
    if (static_cast<uint32_t>(offset) % c->page_size != 0 || size % c->page_size != 0) return -Z_EINVAL;
    if (size == 0) return 0;
    std::lock_guard lock(c->mutex);
    ensure_cells(*c);
    if (operation_fails(*c)) return -Z_EIO;
    std::memset(c->cells.data() + offset, c->params.erase_value, size);
    // The end page is exclusive: offset 0x2000 with size 0x3000 and 4096-byte pages counts pages
    // 2, 3 and 4.
    for (uint32_t page = static_cast<uint32_t>(offset) / c->page_size; page < (offset + size) / c->page_size; ++page) {
        ++c->erase_counts[page];
    }
    return store(*c, static_cast<uint32_t>(offset), size) ? 0 : -Z_EIO;
}

// Checks the class but not readiness, so the parameters and page layout can be asked for before an
// image is open. The pointer leads into a static Chip and stays valid.
extern "C" const struct flash_parameters* flash_get_parameters(const struct device* dev) {
    if (!sim::devices::is_a(dev, kFlashClass)) return nullptr;
    return &static_cast<Chip*>(dev->data)->params;
}

extern "C" size_t flash_get_write_block_size(const struct device* dev) {
    const flash_parameters* p = flash_get_parameters(dev);
    return p != nullptr ? p->write_block_size : 0;
}

extern "C" size_t flash_get_page_count(const struct device* dev) {
    if (!sim::devices::is_a(dev, kFlashClass)) return 0;
    const Chip* c = static_cast<Chip*>(dev->data);
    return c->size / c->page_size;
}

extern "C" int flash_get_page_info_by_idx(const struct device* dev, uint32_t page_index,
                                          struct flash_pages_info* info) {
    if (!sim::devices::is_a(dev, kFlashClass)) return -Z_ENODEV;
    const Chip* c = static_cast<Chip*>(dev->data);
    if (page_index >= c->size / c->page_size) return -Z_EINVAL;
    info->index = page_index;
    info->size = c->page_size;
    // The index check above keeps the product below the chip size, so it cannot overflow.
    info->start_offset = static_cast<off_t>(page_index * c->page_size);
    return 0;
}

extern "C" int flash_get_page_info_by_offs(const struct device* dev, off_t offset, struct flash_pages_info* info) {
    if (!sim::devices::is_a(dev, kFlashClass)) return -Z_ENODEV;
    const Chip* c = static_cast<Chip*>(dev->data);
    // An offset equal to size is refused here, though in_range allows it for empty accesses: no
    // page starts there. Offset 0x1234 with 4096-byte pages falls in page 1, which starts at
    // 0x1000.
    if (offset < 0 || static_cast<uint64_t>(offset) >= c->size) return -Z_EINVAL;
    return flash_get_page_info_by_idx(dev, static_cast<uint32_t>(offset) / c->page_size, info);
}

// --- The flash map ------------------------------------------------------------------

namespace {

// The DK's application-core partitions, all on the internal flash.
const flash_area kAreas[] = {
    {0, 0, 0, 0x00000, 0x10000, &sim_device_DT_N_flash_controller, "mcuboot"},
    {1, 0, 0, 0x10000, 0x40000, &sim_device_DT_N_flash_controller, "image-0"},
    {2, 0, 0, 0x50000, 0x30000, &sim_device_DT_N_flash_controller, "image-0-nonsecure"},
    {3, 0, 0, 0x80000, 0x40000, &sim_device_DT_N_flash_controller, "image-1"},
    {4, 0, 0, 0xc0000, 0x30000, &sim_device_DT_N_flash_controller, "image-1-nonsecure"},
    {5, 0, 0, 0xf0000, 0x04000, &sim_device_DT_N_flash_controller, "tfm-ps"},
    {6, 0, 0, 0xf4000, 0x02000, &sim_device_DT_N_flash_controller, "tfm-its"},
    {7, 0, 0, 0xf6000, 0x02000, &sim_device_DT_N_flash_controller, "tfm-otp"},
    {8, 0, 0, 0xf8000, 0x08000, &sim_device_DT_N_flash_controller, "storage"},
};

// Keeps an access inside its partition; the flash call that follows checks only against the whole
// chip, so without this a long write could run into the next area. Also turns a null area into
// -Z_EINVAL in the callers.
bool area_range(const flash_area* fa, off_t off, size_t len) {
    return fa != nullptr && off >= 0 && static_cast<uint64_t>(off) <= fa->fa_size &&
           len <= fa->fa_size - static_cast<size_t>(off);
}

}  // namespace

extern "C" void flash_area_foreach(flash_area_cb_t user_cb, void* user_data) {
    for (const flash_area& fa : kAreas) user_cb(&fa, user_data);
}

// Hands out a pointer into the static table, so there is nothing to free. On an unknown id *fa is
// left untouched.
extern "C" int flash_area_open(uint8_t id, const struct flash_area** fa) {
    for (const flash_area& a : kAreas) {
        if (a.fa_id == id) {
            *fa = &a;
            return 0;
        }
    }
    return -Z_ENOENT;
}

extern "C" void flash_area_close(const struct flash_area*) {}

extern "C" int flash_area_read(const struct flash_area* fa, off_t off, void* dst, size_t len) {
    if (!area_range(fa, off, len)) return -Z_EINVAL;
    // Area offsets become chip offsets here: 0x7000 in "storage" reads from 0xf8000 + 0x7000 =
    // 0xff000.
    return flash_read(fa->fa_dev, fa->fa_off + off, dst, len);
}

extern "C" int flash_area_write(const struct flash_area* fa, off_t off, const void* src, size_t len) {
    if (!area_range(fa, off, len)) return -Z_EINVAL;
    return flash_write(fa->fa_dev, fa->fa_off + off, src, len);
}

extern "C" int flash_area_erase(const struct flash_area* fa, off_t off, size_t len) {
    if (!area_range(fa, off, len)) return -Z_EINVAL;
    return flash_erase(fa->fa_dev, fa->fa_off + off, len);
}

extern "C" uint32_t flash_area_align(const struct flash_area* fa) {
    return static_cast<uint32_t>(flash_get_write_block_size(fa->fa_dev));
}

extern "C" uint8_t flash_area_erased_val(const struct flash_area* fa) {
    const flash_parameters* p = flash_get_parameters(fa->fa_dev);
    // The fallback covers an area whose device is not of the flash class.
    return p != nullptr ? p->erase_value : 0xff;
}

extern "C" const struct device* flash_area_get_device(const struct flash_area* fa) { return fa->fa_dev; }

extern "C" const char* flash_area_label(const struct flash_area* fa) { return fa->fa_label; }

// On entry *count is the room in sectors, on success the number filled in. For "tfm-its", 0x2000
// bytes of 4096-byte pages, that gives two sectors at offsets 0 and 0x1000.
extern "C" int flash_area_get_sectors(int fa_id, uint32_t* count, struct flash_sector* sectors) {
    // Checked before the cast to uint8_t, which would turn 256 into 0 and open "mcuboot".
    if (fa_id < 0 || fa_id > 255) return -Z_ENOENT;
    const flash_area* fa;
    if (flash_area_open(static_cast<uint8_t>(fa_id), &fa) != 0) return -Z_ENOENT;
    uint32_t filled = 0;
    for (size_t off = 0; off < fa->fa_size;) {
        flash_pages_info info;
        const int ret = flash_get_page_info_by_offs(fa->fa_dev, fa->fa_off + static_cast<off_t>(off), &info);
        if (ret != 0) return ret;
        // Tested before each store so the array is never overrun. On this return *count keeps the
        // caller's value, though the earlier entries have been written.
        if (filled >= *count) return -Z_ENOMEM;
        // Relative to the start of the area, not of the chip, as flash_area_read and its siblings
        // expect.
        sectors[filled].fs_off = static_cast<off_t>(off);
        sectors[filled].fs_size = info.size;
        ++filled;
        off += info.size;
    }
    *count = filled;
    return 0;
}

// --- Outside access -----------------------------------------------------------------

namespace sim {

// Everything that can fail is done on a local descriptor and buffer, and the chip is switched over
// only at the end. A failed open therefore leaves a previously opened image in use.
bool flash_open(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = path + ": " + what;
        return false;
    };
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // Saved before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        return fail(why);
    }
    std::vector<uint8_t> cells(kFlashSize, 0xff);
    if (st.st_size == 0) {
        // A new chip comes erased.
        size_t done = 0;
        while (done < cells.size()) {
            const ssize_t n = pwrite(fd, cells.data() + done, cells.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            // A zero return counts as an error too, otherwise the loop would never advance.
            if (n <= 0) {
                const std::string why = n < 0 ? std::strerror(errno) : "short write";
                ::close(fd);
                return fail(why);
            }
            done += static_cast<size_t>(n);
        }
    } else if (st.st_size != static_cast<off_t>(kFlashSize)) {
        ::close(fd);
        return fail("is " + std::to_string(st.st_size) + " bytes; the flash image must be " +
                    std::to_string(kFlashSize) + " bytes (or empty, for a new erased chip)");
    } else {
        size_t done = 0;
        while (done < cells.size()) {
            const ssize_t n = pread(fd, cells.data() + done, cells.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended early, for instance because it shrank after fstat.
            if (n <= 0) {
                const std::string why = n < 0 ? std::strerror(errno) : "short read";
                ::close(fd);
                return fail(why);
            }
            done += static_cast<size_t>(n);
        }
    }
    std::lock_guard lock(g_qspi.mutex);
    // Opening again replaces the earlier image. Erase counts start over below, but the operation
    // number, the violation count and an armed fault carry on.
    if (g_qspi.fd >= 0) ::close(g_qspi.fd);
    g_qspi.fd = fd;
    g_qspi.cells = std::move(cells);
    g_qspi.erase_counts.assign(kFlashSize / kFlashPageSize, 0);
    g_qspi_state.initialized = true;
    return true;
}

// To fail the next operation, arm Fail at flash_operation_count() + 1. Numbers only rise, so a
// fault fires at most once and one armed for a number already used never does. None stores 0,
// which no operation has.
void flash_fault(FlashFaultKind kind, uint64_t op) {
    std::lock_guard lock(g_qspi.mutex);
    g_qspi.fault = kind;
    g_qspi.fault_op = kind == FlashFaultKind::None ? 0 : op;
}

uint64_t flash_operation_count() {
    std::lock_guard lock(g_qspi.mutex);
    return g_qspi.operations;
}

std::vector<uint32_t> flash_erase_counts() {
    std::lock_guard lock(g_qspi.mutex);
    // Before the first flash_open the vector is empty, and callers still get one zero per page.
    // The result is a copy, so it does not follow later erases.
    if (g_qspi.erase_counts.empty()) return std::vector<uint32_t>(kFlashSize / kFlashPageSize, 0);
    return g_qspi.erase_counts;
}

uint64_t flash_nor_violations() {
    std::lock_guard lock(g_qspi.mutex);
    return g_qspi.nor_violations;
}

}  // namespace sim
