// The virtual file system's mount table and the checks the supervisor makes through it.
#pragma once

#include <cstddef>

#include "py/obj.h"

typedef enum {
  ZV_IMPORT_STAT_NO_EXIST = 0,
  ZV_IMPORT_STAT_DIR = 1,
  ZV_IMPORT_STAT_FILE = 2,
} zv_import_stat_t;

struct zv_vfs_mount_t {
  const char* str;  // mount point, e.g. "/sd"
  size_t len;
  zv_obj_t obj;     // the volume object
  zv_vfs_mount_t* next;
};

zv_vfs_mount_t* zv_vfs_mount_table(void);  // head, or null when nothing is mounted
void zv_vfs_umount_entry(zv_vfs_mount_t* vfs);
void zv_vfs_set_current(zv_vfs_mount_t* vfs);
zv_vfs_mount_t* zv_vfs_current(void);
zv_import_stat_t zv_import_stat(const char* path);
// Changes the current directory; false if there is no such directory.
bool zv_vfs_chdir(const char* path);
