// The internal drive: found, formatted and populated when blank, mounted at "/", and
// written out on a timer, at run boundaries and when the USB host syncs.
#include "supervisor/shared/filesystem.h"

#include <cstring>

#include "extmod/vfs.h"
#include "extmod/vfs_fat.h"
#include "lib/fat/fat_engine.h"
#include "supervisor/flash.h"

volatile int filesystem_flush_interval_ms = 1000;
volatile bool filesystem_flush_requested = false;

namespace {

constexpr int kFlushInterval = 1000;  // ticks of 1/1024 s, about a second

fs_user_mount_t _tavrin_usermount;
zv_vfs_mount_t _tavrin_vfs;  // len 0: no drive
// The host-write count the engine's view of the drive was last checked against.
uint32_t _seen_host_writes;

alignas(4) uint8_t _mkfs_work[512];

const char kPlaceholderText[] = "SD cards mounted at /sd will hide this file from Python.\n";
const char kCodeText[] = "print(\"Hello World!\")\n";
static_assert(sizeof(kPlaceholderText) - 1 == 57);
static_assert(sizeof(kCodeText) - 1 == 22);

FRESULT write_file(FATFS* fs, const char* path, const char* text, size_t len) {
  FIL f;
  FRESULT res = f_open(fs, &f, path, FA_WRITE | FA_CREATE_ALWAYS);
  if (res != FR_OK) return res;
  UINT written = 0;
  if (len > 0) res = f_write(&f, text, static_cast<UINT>(len), &written);
  if (res == FR_OK && written != len) res = FR_DENIED;  // no room
  FRESULT closed = f_close(&f);
  return res != FR_OK ? res : closed;
}

bool format_and_populate(FATFS* fs) {
  if (f_mkfs(fs, FM_ANY, 0, _mkfs_work, sizeof _mkfs_work) != FR_OK) return false;
  supervisor_flash_flush();
  if (f_setlabel(fs, "TAVRIN") != FR_OK) return false;
  if (f_mkdir(fs, "/.fseventsd") != FR_OK) return false;
  // Markers that keep host computers from indexing the drive or keeping trash on it.
  write_file(fs, "/.fseventsd/no_log", nullptr, 0);
  write_file(fs, "/.metadata_never_index", nullptr, 0);
  write_file(fs, "/.Trashes", nullptr, 0);
  write_file(fs, "/.Trash-1000", nullptr, 0);
  f_mkdir(fs, "/sd");
  write_file(fs, "/sd/placeholder.txt", kPlaceholderText, sizeof(kPlaceholderText) - 1);
  write_file(fs, "/settings.toml", nullptr, 0);
  write_file(fs, "/code.py", kCodeText, sizeof(kCodeText) - 1);
  if (f_mkdir(fs, "/lib") != FR_OK) return false;
  supervisor_flash_flush();
  return true;
}

bool any_open(const FATFS* fs) {
  for (const FF_OPENREC& r : fs->locks) {
    if (r.count != 0) return true;
  }
  return false;
}

}  // namespace

void supervisor_flash_init_vfs(fs_user_mount_t* vfs) {
  fat_vfs_init_record(vfs);
  vfs->base.type = &zv_type_vfs_fat;
  zv_vfs_blockdev_init_native(&vfs->blockdev, vfs, flash_read_blocks, flash_write_blocks, flash_ioctl);
  vfs->blockdev.flags |= ZV_BLOCKDEV_FLAG_NATIVE | ZV_BLOCKDEV_FLAG_HAVE_IOCTL;
  vfs->blockdev.block_size = 512;
  vfs->fatfs.part = 1;
}

bool filesystem_init(bool create_allowed, bool force_create) {
  supervisor_flash_init();  // idempotent; the engine's own init request also gets here
  fs_user_mount_t* vfs = &_tavrin_usermount;
  vfs->blockdev.flags = 0;
  supervisor_flash_init_vfs(vfs);
  _tavrin_vfs.len = 0;
  zv_vfs_mount_table_set(nullptr);

  FATFS* fs = &vfs->fatfs;
  FRESULT res = f_mount(fs);
  bool format = force_create;
  if (res == FR_NO_FILESYSTEM) {
    if (!create_allowed && !force_create) return false;
    // Only a blank drive, or one whose format of ours was cut short, is formatted
    // unasked: anything else may hold the user's files in a shape we cannot read.
    if (!supervisor_flash_may_format(force_create)) return false;
    format = true;
  } else if (res == FR_OK) {
    // A format cut short can leave a volume that mounts but lacks the default files.
    if (supervisor_flash_format_interrupted() && (create_allowed || force_create)) format = true;
  } else if (!force_create) {
    return false;
  }

  if (format) {
    if (supervisor_flash_format_begin() != 0) return false;
    bool ok = format_and_populate(fs);
    // The end mark goes out only once everything above reached flash.
    if (!ok || supervisor_flash_format_end() != 0) return false;
  }

  _tavrin_vfs.str = "/";
  _tavrin_vfs.len = 1;
  _tavrin_vfs.obj = ZV_OBJ_FROM_PTR(vfs);
  _tavrin_vfs.next = nullptr;
  zv_vfs_mount_table_set(&_tavrin_vfs);
  zv_vfs_set_current(&_tavrin_vfs);
  _seen_host_writes = supervisor_flash_host_write_count();
  return true;
}

bool filesystem_present(void) { return _tavrin_vfs.len > 0; }

fs_user_mount_t* filesystem_tavrin(void) { return filesystem_present() ? &_tavrin_usermount : nullptr; }

void filesystem_tick(void) {
  int interval = filesystem_flush_interval_ms;
  if (interval == 0) return;
  if (interval == 1) {
    filesystem_flush_requested = true;
    filesystem_flush_interval_ms = kFlushInterval;
  } else {
    filesystem_flush_interval_ms = interval - 1;
  }
}

void filesystem_background(void) {
  if (!filesystem_flush_requested) return;
  filesystem_flush_interval_ms = kFlushInterval;
  supervisor_flash_flush();
  filesystem_flush_requested = false;
}

void filesystem_flush(void) {
  filesystem_flush_interval_ms = kFlushInterval;
  supervisor_flash_flush();
  supervisor_flash_release_cache();
}

void filesystem_set_writable_by_usb(fs_user_mount_t* vfs, bool usb_writable) {
  if (usb_writable) {
    vfs->blockdev.flags |= ZV_BLOCKDEV_FLAG_USB_WRITABLE;
  } else {
    vfs->blockdev.flags &= static_cast<uint16_t>(~ZV_BLOCKDEV_FLAG_USB_WRITABLE);
  }
}

void filesystem_set_concurrent_write_protection(fs_user_mount_t* vfs, bool concurrent_write_protection) {
  if (concurrent_write_protection) {
    vfs->blockdev.flags |= ZV_BLOCKDEV_FLAG_CONCURRENT_WRITE_PROTECTED;
  } else {
    vfs->blockdev.flags &= static_cast<uint16_t>(~ZV_BLOCKDEV_FLAG_CONCURRENT_WRITE_PROTECTED);
  }
}

void filesystem_set_ignore_write_protection(fs_user_mount_t* vfs, bool ignore) {
  if (vfs == nullptr) return;
  if (ignore) {
    vfs->blockdev.flags |= ZV_BLOCKDEV_FLAG_IGNORE_WRITE_PROTECTION;
  } else {
    vfs->blockdev.flags &= static_cast<uint16_t>(~ZV_BLOCKDEV_FLAG_IGNORE_WRITE_PROTECTION);
  }
}

bool filesystem_is_writable_by_python(fs_user_mount_t* vfs) {
  return filesystem_flags_writable_by_python(vfs->blockdev.flags);
}

bool filesystem_is_writable_by_usb(fs_user_mount_t* vfs) {
  return filesystem_flags_writable_by_usb(vfs->blockdev.flags);
}

void filesystem_set_internal_writable_by_usb(bool usb_writable) {
  filesystem_set_writable_by_usb(&_tavrin_usermount, usb_writable);
}

void filesystem_set_internal_concurrent_write_protection(bool concurrent_write_protection) {
  filesystem_set_concurrent_write_protection(&_tavrin_usermount, concurrent_write_protection);
}

fs_user_mount_t* filesystem_for_path(const char* path, const char** path_under_mount) {
  const char* inside = path;
  zv_vfs_mount_t* mount = zv_vfs_lookup_path(path, &inside);
  if (mount == ZV_VFS_NO_MOUNT) return nullptr;
  if (mount == ZV_VFS_AT_ROOT) {
    // "/" itself belongs to the internal drive.
    *path_under_mount = path;
    return filesystem_tavrin();
  }
  if (zv_obj_get_type(mount->obj) != &zv_type_vfs_fat) return nullptr;
  *path_under_mount = mount->len == 1 ? path : inside;
  return static_cast<fs_user_mount_t*>(ZV_OBJ_TO_PTR(mount->obj));
}

void filesystem_revalidate(fs_user_mount_t* vfs) {
  if (vfs != &_tavrin_usermount || !filesystem_present()) return;
  uint32_t seen = supervisor_flash_host_write_count();
  if (seen == _seen_host_writes) return;
  _seen_host_writes = seen;
  FATFS* fs = &vfs->fatfs;
  if (fs->fs_type == 0) return;  // mounts afresh on its next use anyway
  if (!any_open(fs)) {
    // Nothing refers to the old mount: read the volume again from its boot sector (the
    // host may even have formatted it). The current directory is kept if it still exists.
    char cwd[FF_CWD_BUF];
    std::memcpy(cwd, fs->cwd, sizeof cwd);
    if (f_mount(fs) == FR_OK && std::strcmp(cwd, "/") != 0) f_chdir(fs, cwd);
    return;
  }
  // Open files stay valid; what the engine cached about the rest of the volume goes.
  if (!fs->wflag) fs->winsect = ~LBA_t(0);
  fs->free_clst = 0xFFFFFFFF;
  fs->fsi_flag &= static_cast<BYTE>(~1u);
}
