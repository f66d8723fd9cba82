// The internal FAT drive: start-up, flushing and write protection.
#pragma once

struct fs_user_mount_t;  // a mounted FAT volume

bool filesystem_init(bool create_allowed, bool force_create);
bool filesystem_present(void);
fs_user_mount_t* filesystem_tavrin(void);  // null without a file system
void filesystem_flush(void);
void filesystem_set_internal_concurrent_write_protection(bool concurrent_write_protection);
void filesystem_set_internal_writable_by_usb(bool writable);
void filesystem_set_ignore_write_protection(fs_user_mount_t* vfs, bool ignore);
