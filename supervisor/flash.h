// The user drive on the board's NOR flash as 512-byte blocks.
//
// Port layer (ports/zephyr/supervisor/internal_flash.cpp): the chip behind a one-page RAM
// cache, with log pages at the end of the flash area standing in as scratch when RAM is
// short and holding the staged pages of a write-out, so that a power cut at any flash
// operation loses at most writes that were not yet synced.
//
// Shared layer (supervisor/shared/flash.cpp): the native block device the FAT glue sees,
// with a synthesised master boot record in block 0 and the drive behind it as
// partition 1, the dirty flag and its tick subscription.
#pragma once
#include <stddef.h>
#include <stdint.h>

// --- Port layer --------------------------------------------------------------------

// Finds the flash, sets the geometry and completes a write-out a power cut interrupted.
// Does nothing once a drive was found.
void supervisor_flash_init(void);
uint32_t supervisor_flash_get_block_size(void);   // 512
uint32_t supervisor_flash_get_block_count(void);  // 0 without a drive
// Drive block numbers; 0 or 1 (error).
uint32_t supervisor_flash_read_blocks(uint8_t* dest, uint32_t block, uint32_t count);
uint32_t supervisor_flash_write_blocks(const uint8_t* src, uint32_t block, uint32_t count);
// Writes everything cached out to flash, keeping the RAM cache. 0, or -EIO when the
// chip failed: then the data stays cached and dirty.
int port_internal_flash_flush(void);
// The same, then frees the RAM cache (kept when the write-out failed).
int supervisor_flash_release_cache(void);

// The flash mutex (recursive), for callers that must keep state in step with the cache.
void supervisor_flash_lock(void);
void supervisor_flash_unlock(void);

// Formatting. Between begin and end the drive is being (re)created: a cut there leaves
// a mark that allows the next start-up to format again.
// Begin drops what the cache holds (the format overwrites it); 0, or an error when the
// mark could not be written (then a cut during the format leaves an unknown drive).
int supervisor_flash_format_begin(void);
int supervisor_flash_format_end(void);  // writes everything out first; 0 or -EIO
// Whether start-up may format a drive that holds no file system: when asked to
// (force), when the flash of the drive is fully erased, or when our own format was cut
// short. Anything else may be the user's data and is left alone.
bool supervisor_flash_may_format(bool force);
// True when a format of ours was cut short: start-up must format again even when a
// half-written volume happens to mount.
bool supervisor_flash_format_interrupted(void);

// Drops every RAM state as a chip reset does (unflushed writes are lost); the next
// supervisor_flash_init starts from what the flash holds.
void supervisor_flash_reset_state(void);

// --- Shared layer ------------------------------------------------------------------

// port_internal_flash_flush, then the dirty flag is cleared and the tick released, all
// under the flash mutex. 0 or -EIO (the flag and the tick then stay).
int supervisor_flash_flush(void);
bool supervisor_flash_dirty(void);

// Native block-device functions for the FAT glue; `dev` is the volume's adapter.
// Block 0 is the boot record, block n > 0 is drive block n - 1. 0, or 1 on error.
int flash_read_blocks(void* dev, uint8_t* dest, uint32_t block, uint32_t count);
int flash_write_blocks(void* dev, const uint8_t* src, uint32_t block, uint32_t count);
// Control codes 1 (init), 2 and 3 (sync), 4 (block count with the boot record), 5
// (block size). A sync that failed answers -EIO. Other codes: false (not handled).
bool flash_ioctl(void* dev, uint32_t cmd, uint32_t arg, int32_t* value);

// Writes from the USB host (the mass-storage driver's side): the same as
// flash_write_blocks, and counted, so that the Python side knows its engine's view of
// the drive may be stale.
int flash_host_write_blocks(const uint8_t* src, uint32_t block, uint32_t count);
uint32_t supervisor_flash_host_write_count(void);

// The synthesised master boot record for a drive of block_count blocks.
void supervisor_flash_boot_record(uint8_t* dest, uint32_t block_count);

// --- Writability (bits of the volume's block-device flags) ------------------------

constexpr uint16_t kBlockdevWritableByUsb = 0x10;
constexpr uint16_t kBlockdevConcurrentWriteProtection = 0x20;
constexpr uint16_t kBlockdevUsbClaimed = 0x40;
constexpr uint16_t kBlockdevIgnoreWriteProtection = 0x80;

// Under concurrent-write protection exactly one side writes: the USB host when the
// volume is writable by USB, Python otherwise. The ignore bit lets both write.
constexpr bool filesystem_flags_writable_by_python(uint16_t flags) {
    if (flags & kBlockdevIgnoreWriteProtection) return true;
    return !((flags & kBlockdevConcurrentWriteProtection) && (flags & kBlockdevWritableByUsb));
}
constexpr bool filesystem_flags_writable_by_usb(uint16_t flags) {
    if (flags & kBlockdevIgnoreWriteProtection) return true;
    return !((flags & kBlockdevConcurrentWriteProtection) && !(flags & kBlockdevWritableByUsb));
}
