// FAT volumes (storage.VfsFat) and their files over the FAT engine.
#pragma once

#include "extmod/vfs.h"
#include "lib/fat/fat_engine.h"
#include "py/obj.h"

struct fs_user_mount_t {
  zv_obj_base_t base;  // &zv_type_vfs_fat
  zv_vfs_blockdev_t blockdev;
  FATFS fatfs;  // fatfs.drv points back at this record
};

extern const zv_obj_type_t zv_type_vfs_fat;
extern const zv_obj_type_t zv_type_vfs_fat_fileio;  // "FileIO", binary
extern const zv_obj_type_t zv_type_vfs_fat_textio;  // "TextIOWrapper", text

// Prepares a record (static or heap) for a volume: block size 512, engine record reset
// with drv pointing back. The adapter is the caller's to set up.
void fat_vfs_init_record(fs_user_mount_t* vfs);
// Engine result as a firmware errno, and OSError with it.
int fresult_to_errno(FRESULT res);
[[noreturn]] void zv_raise_OSError_fresult(FRESULT res);
// Whether Python may write the volume now (USB ownership and protection flags).
bool fat_vfs_is_writable(fs_user_mount_t* vfs);
// FAT without a partition table, retried as FAT32 when the size does not suit FAT.
FRESULT fat_vfs_format(fs_user_mount_t* vfs);
zv_import_stat_t fat_vfs_import_stat(fs_user_mount_t* vfs, const char* path);
// open(path, mode) of a volume: the file object, or raises.
zv_obj_t fat_vfs_open(zv_obj_t vfs, zv_obj_t path, zv_obj_t mode);
// Rejects mode strings that are not one of r/w/x/a, at most one "+", at most one of b/t.
// Sets the engine's access bits and whether the file is text.
void fat_vfs_parse_mode(const char* mode, BYTE* fa_mode, bool* text);
