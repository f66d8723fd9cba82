// The internal FAT drive: start-up (format and default files on a blank drive), its
// mount at "/", who may write it, and when its cached blocks reach flash.
#pragma once

#include <cstdint>

struct fs_user_mount_t;  // a FAT volume (extmod/vfs_fat.h)

// Mounts the internal drive at "/". A drive without a file system is formatted and
// populated when create_allowed; force_create formats whatever is there. False: no drive.
bool filesystem_init(bool create_allowed, bool force_create);
bool filesystem_present(void);
fs_user_mount_t* filesystem_tavrin(void);  // null without a file system

// Run boundaries: write everything out and free the flash cache.
void filesystem_flush(void);
// From the background loop: the write-out the tick asked for (cache kept).
void filesystem_background(void);
// From the supervisor tick (interrupt context): counts down and only sets a flag.
void filesystem_tick(void);
// Ticks until the next requested write-out; 0 means no countdown.
extern volatile int filesystem_flush_interval_ms;
extern volatile bool filesystem_flush_requested;

// Writability bits of a volume's block-device adapter.
void filesystem_set_writable_by_usb(fs_user_mount_t* vfs, bool usb_writable);
void filesystem_set_concurrent_write_protection(fs_user_mount_t* vfs, bool concurrent_write_protection);
void filesystem_set_ignore_write_protection(fs_user_mount_t* vfs, bool ignore);
bool filesystem_is_writable_by_python(fs_user_mount_t* vfs);
bool filesystem_is_writable_by_usb(fs_user_mount_t* vfs);
void filesystem_set_internal_writable_by_usb(bool usb_writable);
void filesystem_set_internal_concurrent_write_protection(bool concurrent_write_protection);

// The FAT volume owning absolute `path` (the internal one for "/" itself), null when no
// FAT volume owns it; *path_under_mount is the path inside that volume.
fs_user_mount_t* filesystem_for_path(const char* path, const char** path_under_mount);

// Before Python uses a volume: when the USB host wrote the drive since the engine last
// read it, the engine's cached state (FAT window, free count, or the whole mount when no
// file is open) is dropped so nothing stale is used or written back.
void filesystem_revalidate(fs_user_mount_t* vfs);

// Makes vfs a storage.VfsFat volume on the internal flash's native block device.
void supervisor_flash_init_vfs(fs_user_mount_t* vfs);
