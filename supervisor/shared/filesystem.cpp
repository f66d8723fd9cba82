// Least body until the file-system start-up work replaces it: no drive yet. Start-up
// reports success so that the board runs normally; filesystem_present() tells the truth.
#include "supervisor/shared/filesystem.h"

bool filesystem_init(bool create_allowed, bool force_create) {
  (void)create_allowed;
  (void)force_create;
  return true;
}

bool filesystem_present(void) { return false; }
fs_user_mount_t* filesystem_tavrin(void) { return nullptr; }
void filesystem_flush(void) {}
void filesystem_set_internal_concurrent_write_protection(bool concurrent_write_protection) {
  (void)concurrent_write_protection;
}
void filesystem_set_internal_writable_by_usb(bool writable) { (void)writable; }
void filesystem_set_ignore_write_protection(fs_user_mount_t* vfs, bool ignore) {
  (void)vfs;
  (void)ignore;
}
