// storage.VfsFat: a FAT volume over a block device, with the volume protocol the VFS
// calls (mount, open, ilistdir, mkdir, rmdir, remove, rename, stat, statvfs, ...).
#include "extmod/vfs_fat.h"

#include <zephyr/sys/errno_values.h>

#include <cstring>
#include <new>

#include "py/gc.h"
#include "py/argcheck.h"
#include "py/malloc.h"
#include "py/nlr.h"
#include "py/objfun.h"
#include "py/objtype.h"
#include "py/runtime.h"
#include "supervisor/shared/filesystem.h"

namespace {

// Presents a FAT file system engine as a Python volume object whose methods the mount table calls
// by name. A call usually turns the object into its fs_user_mount_t, revalidates cached engine
// state, checks write permission if it changes the volume, converts the path, runs one or more
// engine functions and maps a failing FRESULT to OSError through this table. The record ties the
// engine's FATFS to the block device, so it has to be initialised before the device is attached
// and the volume mounted. The import probe takes a shorter way through the protocol slot and
// raises nothing for a failed lookup.
constexpr uint8_t kErrnoOf[] = {
    0,          // FR_OK
    Z_EIO,      // FR_DISK_ERR
    Z_EIO,      // FR_INT_ERR
    Z_EBUSY,    // FR_NOT_READY
    Z_ENOENT,   // FR_NO_FILE
    Z_ENOENT,   // FR_NO_PATH
    Z_EINVAL,   // FR_INVALID_NAME
    Z_EACCES,   // FR_DENIED
    Z_EEXIST,   // FR_EXIST
    Z_EINVAL,   // FR_INVALID_OBJECT
    Z_EROFS,    // FR_WRITE_PROTECTED
    Z_ENODEV,   // FR_INVALID_DRIVE
    Z_ENODEV,   // FR_NOT_ENABLED
    Z_ENODEV,   // FR_NO_FILESYSTEM
    Z_EIO,      // FR_MKFS_ABORTED
    Z_EIO,      // FR_TIMEOUT
    Z_EIO,      // FR_LOCKED
    Z_ENOMEM,   // FR_NOT_ENOUGH_CORE
    Z_EMFILE,   // FR_TOO_MANY_OPEN_FILES
    Z_EINVAL,   // FR_INVALID_PARAMETER
};
// The table is indexed by FRESULT, so a missing or extra row stops the build. A swapped pair of
// rows would not be noticed.
static_assert(sizeof(kErrnoOf) == FR_INVALID_PARAMETER + 1);

// Gives the record without revalidating, for code that reads or sets flags or revalidates later
// itself.
fs_user_mount_t* vol(zv_obj_t self) { return zv_obj_to_ptr<fs_user_mount_t>(self); }

// Every use first drops engine state the USB host may have made stale.
fs_user_mount_t* use(zv_obj_t self) {
  fs_user_mount_t* v = vol(self);
  filesystem_revalidate(v);
  return v;
}

// Asked anew by each changing operation, before it touches the volume, because the permission can
// be altered while the volume is mounted.
void check_writable(fs_user_mount_t* v) {
  if (!fat_vfs_is_writable(v)) zv_raise_OSError(Z_EROFS);
}

void check(FRESULT res) {
  if (res != FR_OK) zv_raise_OSError_fresult(res);
}

// The path inside the volume as a C string (str or bytes).
const char* cpath(zv_obj_t path) {
  if (zv_obj_is_type(path, &zv_type_bytes)) {
    size_t len;
    const byte* d = zv_obj_str_get_data(path, &len);
    char* s = m_new<char>(len + 1);
    memcpy(s, d, len);
    s[len] = '\0';
    return s;
  }
  return zv_obj_str_get_str(path);
}

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
long long days_from_civil(int y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before. For 1980-01-01: y = 1979, era = 4, yoe = 379, doy = 306, doe =
  // 138732, and 4 * 146097 + 138732 - 719468 = 3652 days.
  y -= m <= 2 ? 1 : 0;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (long long)era * 146097 + (long long)doe - 719468;
}

long long fat_time_to_seconds(WORD date, WORD time) {
  // The date packs years since 1980 above bit 9, the month in bits 5 to 8 and the day in bits 0 to
  // 4.
  int year = (date >> 9) + 1980;
  unsigned month = (date >> 5) & 15;
  unsigned day = date & 31;
  // A file without a stamp has month and day 0, which the day count cannot take. A zero date thus
  // reads as 1980-01-01, that is 3652 * 86400 = 315532800 seconds.
  if (month < 1) month = 1;
  if (day < 1) day = 1;
  long long s = days_from_civil(year, month, day) * 86400;
  // Seconds are stored halved, so times come back in steps of two.
  return s + (time >> 11) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
}

// --- construction ---------------------------------------------------------------------------

fs_user_mount_t* new_volume(zv_obj_t device) {
  auto* v = reinterpret_cast<fs_user_mount_t*>(zv_obj_malloc_helper(sizeof(fs_user_mount_t), &zv_type_vfs_fat));
  // Must precede the block-device set-up, which ORs bits into flags and would otherwise build on
  // whatever the memory held.
  fat_vfs_init_record(v);
  zv_vfs_blockdev_init(&v->blockdev, device);
  // The engine works in 512-byte sectors: a device with other blocks is refused before
  // any transfer could overrun its buffers.
  if ((v->blockdev.flags & ZV_BLOCKDEV_FLAG_HAVE_IOCTL) != 0) {
    zv_obj_t bs = zv_vfs_blockdev_ioctl(&v->blockdev, ZV_BLOCKDEV_IOCTL_BLOCK_SIZE, 0);
    // None means that the device does not say, and is accepted. Devices without ioctl are not
    // asked.
    if (bs != zv_const_none && zv_obj_get_int(bs) != zv_int_t(FF_SS)) {
      zv_raise_ValueError(ZV_ERROR_TEXT("block size must be 512"));
    }
  }
  return v;
}

zv_obj_t vfs_fat_make_new(const zv_obj_type_t* type, size_t n_args, size_t n_kw, const zv_obj_t* args) {
  (void)type;
  zv_arg_check_num(n_args, n_kw, 1, 1, false);
  fs_user_mount_t* v = new_volume(args[0]);
  FRESULT res = f_mount(&v->fatfs);
  // A device with no file system still gives an object, marked by the flag, so that mount can
  // format it on request. Other failures raise and no volume is returned.
  if (res == FR_NO_FILESYSTEM) {
    v->blockdev.flags |= ZV_BLOCKDEV_FLAG_NO_FILESYSTEM;
  } else {
    check(res);
  }
  return zv_obj_from_ptr(v);
}

zv_obj_t vfs_fat_mkfs(zv_obj_t device) {
  // The volume made here serves the formatting alone and is not returned; the caller constructs a
  // VfsFat over the device to use it.
  fs_user_mount_t* v = new_volume(device);
  check(fat_vfs_format(v));
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(vfs_fat_mkfs_fun_obj, vfs_fat_mkfs);
// Wrapped as a static method, so the function receives the device as its first argument and no
// volume object.
const zv_obj_static_class_method_t vfs_fat_mkfs_obj = {{&zv_type_staticmethod}, ZV_OBJ_FROM_PTR(&vfs_fat_mkfs_fun_obj)};

// --- volume protocol ------------------------------------------------------------------------

zv_obj_t vfs_fat_mount(zv_obj_t self, zv_obj_t readonly, zv_obj_t mkfs) {
  fs_user_mount_t* v = vol(self);
  filesystem_set_writable_by_usb(v, zv_obj_is_true(readonly));
  if ((v->blockdev.flags & ZV_BLOCKDEV_FLAG_NO_FILESYSTEM) != 0) {
    // The flag was set at construction. The mount table passes False for mkfs, so formatting
    // happens here just for code that calls this method itself.
    if (!zv_obj_is_true(mkfs)) zv_raise_OSError(Z_ENODEV);
    BYTE work[FF_SS];
    check(f_mkfs(&v->fatfs, FM_FAT | FM_SFD, 0, work, sizeof(work)));
    // Cleared after the format succeeded; if f_mkfs fails, the volume stays marked as having no
    // file system.
    v->blockdev.flags &= uint16_t(~ZV_BLOCKDEV_FLAG_NO_FILESYSTEM);
  }
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_3(vfs_fat_mount_obj, vfs_fat_mount);

// Has nothing to do, yet must exist: umount_found loads the method for whichever volume it
// unmounts, and a missing one would raise.
zv_obj_t vfs_fat_umount(zv_obj_t self) {
  (void)self;
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(vfs_fat_umount_obj, vfs_fat_umount);

zv_obj_t vfs_fat_open(zv_obj_t self, zv_obj_t path, zv_obj_t mode) {
  use(self);
  return fat_vfs_open(self, path, mode);
}
ZV_DEFINE_CONST_FUN_OBJ_3(vfs_fat_open_obj, vfs_fat_open);

// ilistdir's iterator: the open directory, closed at the end or by the finaliser.
struct ilistdir_it_t {
  zv_obj_base_t base;
  // Names are returned in the type of the path the caller gave.
  bool is_bytes;
  // Set once f_opendir has succeeded and cleared on closing; it tells the finaliser whether the
  // directory still has to be closed.
  bool open;
  FF_DIR dir;
};

// Reached both from the end of the iteration and from the finaliser. The flag is cleared first, so
// a second call does nothing.
void ilistdir_close(ilistdir_it_t* it) {
  if (it->open) {
    it->open = false;
    f_closedir(&it->dir);
  }
}

void ilistdir_finalise(zv_obj_t self) { ilistdir_close(zv_obj_to_ptr<ilistdir_it_t>(self)); }

zv_obj_t ilistdir_next(zv_obj_t self) {
  auto* it = zv_obj_to_ptr<ilistdir_it_t>(self);
  if (!it->open) return ZV_OBJ_STOP_ITERATION;
  FILINFO fno;
  while (true) {
    FRESULT res = f_readdir(&it->dir, &fno);
    // FatFs marks the end of a directory with an empty name. An error ends the listing in the same
    // way, without an exception.
    if (res != FR_OK || fno.fname[0] == '\0') {
      ilistdir_close(it);
      return ZV_OBJ_STOP_ITERATION;
    }
    // The engine lists "." and ".." of subdirectories; the tree does not.
    if (strcmp(fno.fname, ".") != 0 && strcmp(fno.fname, "..") != 0) break;
  }
  zv_obj_t t[4];
  size_t n = strlen(fno.fname);
  t[0] = it->is_bytes ? zv_obj_new_bytes(reinterpret_cast<const byte*>(fno.fname), n) : zv_obj_new_str(fno.fname, n);
  // The usual Unix mode bits: 0x4000 for a directory, 0x8000 for a regular file.
  t[1] = zv_obj_new_small_int((fno.fattrib & AM_DIR) != 0 ? 0x4000 : 0x8000);
  t[2] = zv_obj_new_small_int(0);
  // Going through uint32_t keeps sizes of 2 GiB and more positive.
  t[3] = zv_obj_new_int_from_ll((long long)(uint32_t)fno.fsize);
  return zv_obj_new_tuple(4, t);
}

ZV_DEFINE_CONST_OBJ_TYPE(vfs_fat_ilistdir_it_type, ZV_QSTR_iterator, ZV_TYPEFLAG_ITER_SLOT_IS_NEXT,
    iternext, ilistdir_next);

zv_obj_t vfs_fat_ilistdir(size_t n_args, const zv_obj_t* args) {
  fs_user_mount_t* v = use(args[0]);
  bool is_bytes = n_args > 1 && zv_obj_is_type(args[1], &zv_type_bytes);
  // Without an argument the empty path is used, which FatFs takes as the volume's current
  // directory.
  const char* path = n_args > 1 ? cpath(args[1]) : "";
  static bool registered = false;
  // The type is registered on first use. If that fails, registered stays false and the next call
  // tries again.
  if (!registered) registered = zv_obj_register_finaliser(&vfs_fat_ilistdir_it_type, ilistdir_finalise);
  auto* it = reinterpret_cast<ilistdir_it_t*>(
      zv_obj_malloc_with_finaliser_helper(sizeof(ilistdir_it_t), &vfs_fat_ilistdir_it_type));
  // The heap hands out raw memory, so the directory object is constructed in place before the
  // engine uses it.
  new (&it->dir) FF_DIR();
  it->is_bytes = is_bytes;
  check(f_opendir(&v->fatfs, &it->dir, path));
  it->open = true;
  return zv_obj_from_ptr(it);
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(vfs_fat_ilistdir_obj, 1, 2, vfs_fat_ilistdir);

zv_obj_t vfs_fat_mkdir(zv_obj_t self, zv_obj_t path) {
  fs_user_mount_t* v = use(self);
  check_writable(v);
  check(f_mkdir(&v->fatfs, cpath(path)));
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(vfs_fat_mkdir_obj, vfs_fat_mkdir);

// remove and rmdir: the entry must be of the kind the call names.
zv_obj_t remove_kind(zv_obj_t self, zv_obj_t path_obj, bool want_dir) {
  fs_user_mount_t* v = use(self);
  check_writable(v);
  const char* path = cpath(path_obj);
  FILINFO fno;
  // f_unlink removes files and empty directories alike, so the kind is looked up first. A mismatch
  // gives EISDIR for remove and ENOTDIR for rmdir.
  check(f_stat(&v->fatfs, path, &fno));
  bool is_dir = (fno.fattrib & AM_DIR) != 0;
  if (is_dir != want_dir) zv_raise_OSError(is_dir ? Z_EISDIR : Z_ENOTDIR);
  check(f_unlink(&v->fatfs, path));
  return zv_const_none;
}

zv_obj_t vfs_fat_remove(zv_obj_t self, zv_obj_t path) { return remove_kind(self, path, false); }
ZV_DEFINE_CONST_FUN_OBJ_2(vfs_fat_remove_obj, vfs_fat_remove);
zv_obj_t vfs_fat_rmdir(zv_obj_t self, zv_obj_t path) { return remove_kind(self, path, true); }
ZV_DEFINE_CONST_FUN_OBJ_2(vfs_fat_rmdir_obj, vfs_fat_rmdir);

zv_obj_t vfs_fat_rename(zv_obj_t self, zv_obj_t old_obj, zv_obj_t new_obj) {
  fs_user_mount_t* v = use(self);
  check_writable(v);
  const char* old_path = cpath(old_obj);
  const char* new_path = cpath(new_obj);
  FRESULT res = f_rename(&v->fatfs, old_path, new_path);
  // The engine does not overwrite. The target is removed as a file and the rename tried once more;
  // if the target is a directory, remove_kind raises EISDIR and nothing has changed.
  if (res == FR_EXIST) {
    // An existing file is replaced, as on other systems; a directory is not.
    remove_kind(self, new_obj, false);
    res = f_rename(&v->fatfs, old_path, new_path);
  }
  check(res);
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_3(vfs_fat_rename_obj, vfs_fat_rename);

zv_obj_t vfs_fat_chdir(zv_obj_t self, zv_obj_t path) {
  fs_user_mount_t* v = use(self);
  // Sets the engine's own current directory, against which the relative paths from the mount table
  // are resolved.
  check(f_chdir(&v->fatfs, cpath(path)));
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(vfs_fat_chdir_obj, vfs_fat_chdir);

zv_obj_t vfs_fat_getcwd(zv_obj_t self) {
  // The answer is relative to this volume: "/lib" where the tree says "/sd/lib".
  fs_user_mount_t* v = use(self);
  char buf[FF_CWD_BUF];
  check(f_getcwd(&v->fatfs, buf, sizeof(buf)));
  return zv_obj_new_str(buf, strlen(buf));
}
ZV_DEFINE_CONST_FUN_OBJ_1(vfs_fat_getcwd_obj, vfs_fat_getcwd);

zv_obj_t vfs_fat_stat(zv_obj_t self, zv_obj_t path_obj) {
  fs_user_mount_t* v = use(self);
  const char* path = cpath(path_obj);
  FILINFO fno;
  if (path[0] == '\0' || (path[0] == '/' && path[1] == '\0')) {
    // The engine has no entry for the root.
    fno.fattrib = AM_DIR;
    fno.fsize = 0;
    // By the unpacking in fat_time_to_seconds this is year 20 + 1980, month 1, day 1, so the root
    // is dated 2000-01-01.
    fno.fdate = 0x2821;
    fno.ftime = 0;
  } else {
    FRESULT res = f_stat(&v->fatfs, path, &fno);
    if (res != FR_OK) {
      // With the heap locked, a failed lookup returns None so that no exception object has to be
      // made; a caller in that state must be ready for it.
      if (gc_is_locked()) return zv_const_none;
      zv_raise_OSError_fresult(res);
    }
  }
  zv_obj_t t[10];
  t[0] = zv_obj_new_small_int((fno.fattrib & AM_DIR) != 0 ? 0x4000 : 0x8000);
  for (int i = 1; i < 6; ++i) t[i] = zv_obj_new_small_int(0);
  t[6] = zv_obj_new_int_from_ll((long long)(uint32_t)fno.fsize);
  zv_obj_t secs = zv_obj_new_int_from_ll(fat_time_to_seconds(fno.fdate, fno.ftime));
  // One stamp, the entry's modification time, serves for all three time fields.
  t[7] = t[8] = t[9] = secs;
  return zv_obj_new_tuple(10, t);
}
ZV_DEFINE_CONST_FUN_OBJ_2(vfs_fat_stat_obj, vfs_fat_stat);

zv_obj_t vfs_fat_statvfs(zv_obj_t self, zv_obj_t path) {
  (void)path;
  fs_user_mount_t* v = use(self);
  DWORD nfree = 0;
  check(f_getfree(&v->fatfs, &nfree));
  zv_obj_t t[10];
  // Block size is the cluster size in bytes: 8 sectors of 512 give 4096. Totals and free counts
  // below are in these units.
  t[0] = t[1] = zv_obj_new_int_from_ll((long long)v->fatfs.csize * FF_SS);
  // The first two entries of a FAT do not stand for clusters, so they are taken off the count.
  t[2] = zv_obj_new_int_from_ll((long long)v->fatfs.n_fatent - 2);
  t[3] = t[4] = zv_obj_new_int_from_ll(nfree);
  t[5] = t[6] = t[7] = t[8] = zv_obj_new_small_int(0);
  t[9] = zv_obj_new_small_int(FF_MAX_LFN);
  return zv_obj_new_tuple(10, t);
}
ZV_DEFINE_CONST_FUN_OBJ_2(vfs_fat_statvfs_obj, vfs_fat_statvfs);

zv_obj_t vfs_fat_utime(zv_obj_t self, zv_obj_t path, zv_obj_t times) {
  fs_user_mount_t* v = use(self);
  check_writable(v);
  if (!zv_obj_is_type(times, &zv_type_tuple)) {
    zv_raise_TypeError_varg(ZV_ERROR_TEXT("can't convert %s to tuple"), zv_obj_get_type_str(times));
  }
  zv_obj_t* items;
  zv_obj_get_array_fixed_n(times, 2, &items);
  zv_int_t atime = zv_obj_get_int(items[0]);
  (void)zv_obj_get_int(items[1]);
  // Seconds since 1970 to a civil date (FAT covers 1980..2107).
  long long s = atime;
  // Rounds down for times before 1970 too: -1 gives day -1 with 86399 seconds left, where plain
  // division would give day 0.
  long long days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  long long rem = s - days * 86400;
  // The reverse of days_from_civil. Day 3652 gives z = 723120, era = 4, doe = 138732, yoe = 379,
  // doy = 306 and mp = 10, which is day 1 of month 1; the March-based year 1979 then becomes 1980.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = unsigned(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = (long long)yoe + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2 ? 1 : 0;
  // The year has seven bits, so 1980 + 127 = 2107 is the last one that fits. Checking before
  // packing keeps a wrong year out of the stamp.
  if (y < 1980 || y > 2107) zv_raise_OSError(Z_EINVAL);
  FILINFO fno;
  fno.fdate = WORD(((y - 1980) << 9) | (m << 5) | d);
  // 13:45:31 is stored as hour 13, minute 45 and 15 half-seconds pairs, and reads back as
  // 13:45:30.
  fno.ftime = WORD(((rem / 3600) << 11) | (((rem / 60) % 60) << 5) | ((rem % 60) / 2));
  check(f_utime(&v->fatfs, cpath(path), &fno));
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_3(vfs_fat_utime_obj, vfs_fat_utime);

void vfs_fat_attr(zv_obj_t self, qstr attr, zv_obj_t* dest) {
  fs_user_mount_t* v = vol(self);
  if (attr == ZV_QSTR_readonly) {
    // A null dest[0] means the attribute is being read. A store leaves dest untouched, which the
    // runtime takes as a refusal.
    if (dest[0] == ZV_OBJ_NULL) dest[0] = zv_obj_new_bool(!fat_vfs_is_writable(v));
    return;
  }
  if (attr != ZV_QSTR_label) return;
  filesystem_revalidate(v);
  if (dest[0] == ZV_OBJ_NULL) {
    char label[48];
    check(f_getlabel(&v->fatfs, label, sizeof(label), nullptr));
    dest[0] = zv_obj_new_str(label, strlen(label));
  } else if (dest[0] == ZV_OBJ_SENTINEL && dest[1] != ZV_OBJ_NULL) {
    check_writable(v);
    FRESULT res = f_setlabel(&v->fatfs, zv_obj_str_get_str(dest[1]));
    if (res == FR_WRITE_PROTECTED) zv_raise_OSError_msg(ZV_ERROR_TEXT("Read-only filesystem"));
    check(res);
    // Tells the runtime that the store was carried out; if it stayed set, the assignment would be
    // reported as failed.
    dest[0] = ZV_OBJ_NULL;
  }
}

zv_import_stat_t vfs_fat_import_stat(void* self, const char* path) {
  return fat_vfs_import_stat(static_cast<fs_user_mount_t*>(self), path);
}

// The name lets zv_vfs_import_stat recognise this record before it calls the function behind it.
const zv_vfs_proto_t vfs_fat_proto = {ZV_QSTR_protocol_vfs, vfs_fat_import_stat};

// The proxy calls find their methods here by name, so an operation of the tree that has no row
// fails with an exception for FAT volumes.
const zv_rom_map_elem_t vfs_fat_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_mkfs), ZV_ROM_PTR(&vfs_fat_mkfs_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_open), ZV_ROM_PTR(&vfs_fat_open_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_ilistdir), ZV_ROM_PTR(&vfs_fat_ilistdir_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_mkdir), ZV_ROM_PTR(&vfs_fat_mkdir_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_rmdir), ZV_ROM_PTR(&vfs_fat_rmdir_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_chdir), ZV_ROM_PTR(&vfs_fat_chdir_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_getcwd), ZV_ROM_PTR(&vfs_fat_getcwd_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_remove), ZV_ROM_PTR(&vfs_fat_remove_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_rename), ZV_ROM_PTR(&vfs_fat_rename_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_stat), ZV_ROM_PTR(&vfs_fat_stat_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_statvfs), ZV_ROM_PTR(&vfs_fat_statvfs_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_mount), ZV_ROM_PTR(&vfs_fat_mount_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_umount), ZV_ROM_PTR(&vfs_fat_umount_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_utime), ZV_ROM_PTR(&vfs_fat_utime_obj)},
};
ZV_DEFINE_CONST_DICT(vfs_fat_locals_dict, vfs_fat_locals_table);

}  // namespace

ZV_DEFINE_CONST_OBJ_TYPE(zv_type_vfs_fat, ZV_QSTR_VfsFat, ZV_TYPEFLAG_NONE, make_new, vfs_fat_make_new,
    attr, vfs_fat_attr, protocol, &vfs_fat_proto, locals_dict, &vfs_fat_locals_dict);

// Clears the whole block-device part, flags included, so flags must be set after this call. drv
// points back at the record, which therefore must not be moved afterwards.
void fat_vfs_init_record(fs_user_mount_t* vfs) {
  vfs->base.type = &zv_type_vfs_fat;
  memset(&vfs->blockdev, 0, sizeof(vfs->blockdev));
  vfs->blockdev.block_size = FF_SS;
  new (&vfs->fatfs) FATFS();
  vfs->fatfs.drv = vfs;
}

int fresult_to_errno(FRESULT res) {
  unsigned i = unsigned(res);
  // The cast to unsigned makes a negative code large, so values outside the table on either side
  // become EIO.
  return i < sizeof(kErrnoOf) ? kErrnoOf[i] : Z_EIO;
}

void zv_raise_OSError_fresult(FRESULT res) { zv_raise_OSError(fresult_to_errno(res)); }

bool fat_vfs_is_writable(fs_user_mount_t* vfs) { return filesystem_is_writable_by_python(vfs); }

FRESULT fat_vfs_format(fs_user_mount_t* vfs) {
  BYTE work[FF_SS];
  FRESULT res = f_mkfs(&vfs->fatfs, FM_FAT | FM_SFD, 0, work, sizeof(work));
  // f_mkfs aborts when the volume does not suit the FAT type asked for, as with one too large for
  // FAT12 or FAT16; FAT32 is then tried. FM_SFD puts the file system on the device without a
  // partition table.
  if (res == FR_MKFS_ABORTED) res = f_mkfs(&vfs->fatfs, FM_FAT32 | FM_SFD, 0, work, sizeof(work));
  return res;
}

zv_import_stat_t fat_vfs_import_stat(fs_user_mount_t* vfs, const char* path) {
  filesystem_revalidate(vfs);
  FILINFO fno;
  // Any engine error counts as not existing, so an import search simply goes on to its next
  // candidate.
  if (f_stat(&vfs->fatfs, path, &fno) != FR_OK) return ZV_IMPORT_STAT_NO_EXIST;
  return (fno.fattrib & AM_DIR) != 0 ? ZV_IMPORT_STAT_DIR : ZV_IMPORT_STAT_FILE;
}
