// Least body until the virtual-file-system work replaces it: nothing can be mounted
// yet, so the table stays empty and no path exists.
#include "extmod/vfs.h"

namespace {
zv_vfs_mount_t* mount_table = nullptr;
zv_vfs_mount_t* current = nullptr;
}  // namespace

zv_vfs_mount_t* zv_vfs_mount_table(void) { return mount_table; }

void zv_vfs_umount_entry(zv_vfs_mount_t* vfs) {
  for (zv_vfs_mount_t** p = &mount_table; *p != nullptr; p = &(*p)->next) {
    if (*p == vfs) {
      *p = vfs->next;
      break;
    }
  }
  if (current == vfs) current = nullptr;
}

void zv_vfs_set_current(zv_vfs_mount_t* vfs) { current = vfs; }
zv_vfs_mount_t* zv_vfs_current(void) { return current; }

zv_import_stat_t zv_import_stat(const char* path) {
  (void)path;
  return ZV_IMPORT_STAT_NO_EXIST;
}

bool zv_vfs_chdir(const char* path) { return path[0] == '/' && path[1] == '\0'; }
