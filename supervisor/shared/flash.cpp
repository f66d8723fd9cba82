// The internal drive as the FAT glue's native block device: a synthesised master boot
// record in block 0, the drive as partition 1 behind it, and the dirty flag that holds
// the tick subscription until the next flush.
//
// The Python side (supervisor_flash_init_vfs, which fills the volume's VfsFat record
// with these functions) belongs with the VFS.
#include "supervisor/flash.h"

#include <zephyr/sys/errno_values.h>

#include <string.h>

#include "supervisor/shared/tick.h"

namespace {

constexpr uint32_t kBlockSize = 512;

// Changed only with the flash mutex held, together with the tick subscription, so a
// write can never land between a flush and the flag's update.
bool _dirty;
uint32_t _host_writes;  // under the flash mutex

void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void supervisor_flash_boot_record(uint8_t* dest, uint32_t block_count) {
    memset(dest, 0, kBlockSize);
    uint8_t* entry = dest + 0x1be;
    const uint8_t chs = block_count != 0 ? 0xff : 0x00;
    entry[0] = 0x00;  // not bootable
    entry[1] = entry[2] = entry[3] = chs;
    entry[4] = 0x06;
    entry[5] = entry[6] = entry[7] = chs;
    put_le32(entry + 8, 1);
    put_le32(entry + 12, block_count);
    dest[510] = 0x55;
    dest[511] = 0xaa;
}

int flash_read_blocks(void*, uint8_t* dest, uint32_t block, uint32_t count) {
    if (count == 0) return 0;
    if (block == 0) {
        supervisor_flash_boot_record(dest, supervisor_flash_get_block_count());
        if (count == 1) return 0;
        return supervisor_flash_read_blocks(dest + kBlockSize, 0, count - 1) != 0 ? 1 : 0;
    }
    return supervisor_flash_read_blocks(dest, block - 1, count) != 0 ? 1 : 0;
}

int flash_write_blocks(void*, const uint8_t* src, uint32_t block, uint32_t count) {
    if (block == 0) {
        // The boot record is not stored: rewriting it is a no-op, more is refused.
        return count > 1 ? 1 : 0;
    }
    if (supervisor_flash_get_block_count() == 0) return 1;
    supervisor_flash_lock();
    if (!_dirty) {
        _dirty = true;
        supervisor_enable_tick();
    }
    const uint32_t r = supervisor_flash_write_blocks(src, block - 1, count);
    supervisor_flash_unlock();
    return r != 0 ? 1 : 0;
}

int flash_host_write_blocks(const uint8_t* src, uint32_t block, uint32_t count) {
    supervisor_flash_lock();
    const int r = flash_write_blocks(nullptr, src, block, count);
    ++_host_writes;  // also a failed write may have changed some blocks
    supervisor_flash_unlock();
    return r;
}

uint32_t supervisor_flash_host_write_count(void) {
    supervisor_flash_lock();
    const uint32_t n = _host_writes;
    supervisor_flash_unlock();
    return n;
}

int supervisor_flash_flush(void) {
    supervisor_flash_lock();
    int r = port_internal_flash_flush();
    if (r == 0 && _dirty) {
        supervisor_disable_tick();
        _dirty = false;
    }
    supervisor_flash_unlock();
    return r != 0 ? -Z_EIO : 0;
}

bool supervisor_flash_dirty(void) {
    supervisor_flash_lock();
    const bool d = _dirty;
    supervisor_flash_unlock();
    return d;
}

bool flash_ioctl(void*, uint32_t cmd, uint32_t, int32_t* value) {
    *value = 0;
    switch (cmd) {
    case 1:
        supervisor_flash_init();
        return true;
    case 2:
    case 3:
        // A failed write-out keeps its data dirty and is reported, never answered as done.
        *value = supervisor_flash_flush();
        return true;
    case 4:
        *value = static_cast<int32_t>(supervisor_flash_get_block_count() + 1);
        return true;
    case 5:
        *value = static_cast<int32_t>(kBlockSize);
        return true;
    default:
        return false;
    }
}
