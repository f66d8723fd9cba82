// The virtual file system: one tree of absolute paths over mounted volumes, the current
// directory, open(), the import probe and the block-device adapter volumes read through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py/map.h"
#include "py/obj.h"
#include "py/objfun.h"

typedef enum {
  ZV_IMPORT_STAT_NO_EXIST = 0,
  ZV_IMPORT_STAT_DIR = 1,
  ZV_IMPORT_STAT_FILE = 2,
} zv_import_stat_t;

struct zv_vfs_mount_t {
  const char* str;  // mount point, e.g. "/sd", NUL-terminated
  size_t len;
  zv_obj_t obj;     // the volume object
  zv_vfs_mount_t* next;
};

// What a lookup yields besides a record: the root of the tree itself, or no owner.
#define ZV_VFS_AT_ROOT (static_cast<zv_vfs_mount_t*>(nullptr))
#define ZV_VFS_NO_MOUNT (reinterpret_cast<zv_vfs_mount_t*>(uintptr_t(1)))

// Optional record in a volume type's protocol slot: an import probe without objects.
struct zv_vfs_proto_t {
  uint16_t name;  // ZV_QSTR_protocol_vfs
  zv_import_stat_t (*import_stat)(void* self, const char* path);
};

// --- mount table --------------------------------------------------------------------
// The table is the volumes mounted from Python (heap records, newest first, a GC root)
// followed by the static records installed with zv_vfs_mount_table_set, which survive
// the heap.
zv_vfs_mount_t* zv_vfs_mount_table(void);  // head, or null when nothing is mounted
// Installs a chain of static records (e.g. the internal drive at "/") as the tail.
void zv_vfs_mount_table_set(zv_vfs_mount_t* static_chain);
void zv_vfs_umount_entry(zv_vfs_mount_t* vfs);  // unlinks; calls nothing
void zv_vfs_set_current(zv_vfs_mount_t* vfs);
zv_vfs_mount_t* zv_vfs_current(void);

// The owner of `path` (a record or a sentinel); *path_out is the path inside it.
zv_vfs_mount_t* zv_vfs_lookup_path(const char* path, const char** path_out);
// Calls method `meth` of the volume; OSError(ENODEV) for no owner, EPERM for the root.
zv_obj_t zv_vfs_proxy_call(zv_vfs_mount_t* vfs, qstr meth, size_t n_args, const zv_obj_t* args);

// --- paths and the current directory ------------------------------------------------
// The normalised absolute path, a heap string.
const char* common_hal_os_path_abspath(const char* path);
// The same into buf (len bytes); false when it does not fit. Allocates nothing.
bool zv_vfs_abspath_buf(const char* path, char* buf, size_t len);
// Raises when the target is refused; then neither the current directory nor the
// current volume change.
void common_hal_os_chdir(const char* path);
zv_obj_t common_hal_os_getcwd(void);
// Changes the current directory; false if that was refused (nothing changed then).
bool zv_vfs_chdir(const char* path);

// --- mounting -------------------------------------------------------------------------
void common_hal_storage_mount(zv_obj_t vfs_obj, const char* mount_path, bool readonly);
void common_hal_storage_umount_object(zv_obj_t vfs_obj);
void common_hal_storage_umount_path(const char* mount_path);
// Unmounts by mount path (str) or volume object; OSError(EINVAL) when not mounted.
void zv_vfs_umount(zv_obj_t mnt_or_obj);
// The volume mounted exactly at mount_path (a trailing "/" ignored); OSError(EINVAL) if none.
zv_obj_t common_hal_storage_getmount(const char* mount_path);

// --- operations the os module uses (paths are in the tree) ----------------------------
// Iterator of (name, type, 0, size); "/" lists the "/" volume (EPERM without one).
zv_obj_t zv_vfs_ilistdir(zv_obj_t path);
zv_obj_t zv_vfs_listdir(zv_obj_t path);   // list of names
void zv_vfs_mkdir(zv_obj_t path);  // the root or a mount point: EEXIST
void zv_vfs_rmdir(zv_obj_t path);
void zv_vfs_remove(zv_obj_t path);
void zv_vfs_rename(zv_obj_t old_path, zv_obj_t new_path);  // both on one volume, else EPERM
zv_obj_t zv_vfs_stat(zv_obj_t path);     // 10-tuple; "/" itself is a directory
// 10-tuple; "/" answers for the "/" volume, or nine 0s and 96 without one.
zv_obj_t zv_vfs_statvfs(zv_obj_t path);
void zv_vfs_utime(zv_obj_t path, zv_obj_t times);

// open(file, mode="r", buffering=-1, encoding=None): the built-in, also io.open.
zv_obj_t zv_vfs_open(size_t n_args, const zv_obj_t* args, zv_map_t* kw_args);
extern const zv_obj_fun_builtin_var_t zv_builtin_open_obj;

// What `path` (in the tree, relative to the current directory) names.
zv_import_stat_t zv_vfs_import_stat(const char* path);
// Kept for the supervisor's callers.
inline zv_import_stat_t zv_import_stat(const char* path) { return zv_vfs_import_stat(path); }

// --- block-device adapter --------------------------------------------------------------
enum : uint16_t {
  ZV_BLOCKDEV_FLAG_NATIVE = 0x01,             // call the native functions in slot 2
  ZV_BLOCKDEV_FLAG_HAVE_IOCTL = 0x04,         // ioctl (or a native control function)
  ZV_BLOCKDEV_FLAG_NO_FILESYSTEM = 0x08,      // the storage holds no file system yet
  ZV_BLOCKDEV_FLAG_USB_WRITABLE = 0x10,
  ZV_BLOCKDEV_FLAG_CONCURRENT_WRITE_PROTECTED = 0x20,
  ZV_BLOCKDEV_FLAG_LOCKED = 0x40,             // claimed by the USB drive
  ZV_BLOCKDEV_FLAG_IGNORE_WRITE_PROTECTION = 0x80,
};

// Control codes.
enum : uint32_t {
  ZV_BLOCKDEV_IOCTL_INIT = 1,
  ZV_BLOCKDEV_IOCTL_DEINIT = 2,
  ZV_BLOCKDEV_IOCTL_SYNC = 3,
  ZV_BLOCKDEV_IOCTL_BLOCK_COUNT = 4,
  ZV_BLOCKDEV_IOCTL_BLOCK_SIZE = 5,
};

// Native device functions: 0 on success, anything else fails; control answers true
// when it handled cmd, with the answer in *value.
typedef int (*zv_vfs_native_read_t)(void* dev, uint8_t* buf, uint32_t block, uint32_t count);
typedef int (*zv_vfs_native_write_t)(void* dev, const uint8_t* buf, uint32_t block, uint32_t count);
typedef bool (*zv_vfs_native_ioctl_t)(void* dev, uint32_t cmd, uint32_t arg, int32_t* value);

struct zv_vfs_blockdev_t {
  uint16_t flags;
  size_t block_size;
  // Python: method, self, 3 argument slots. Native: None, device, function.
  zv_obj_t readblocks[5];
  zv_obj_t writeblocks[5];  // slot 0 null: read-only device
  union {
    zv_obj_t ioctl[4];  // method, self, 2 argument slots
    struct {
      zv_obj_t sync[2];
      zv_obj_t count[2];
    } old;
  } u;
};

// Python device: readblocks required (AttributeError), writeblocks and ioctl optional,
// else count required and sync optional.
void zv_vfs_blockdev_init(zv_vfs_blockdev_t* self, zv_obj_t device);
// A native device (the internal drive, an SD card).
void zv_vfs_blockdev_init_native(zv_vfs_blockdev_t* self, void* dev, zv_vfs_native_read_t read,
    zv_vfs_native_write_t write, zv_vfs_native_ioctl_t ioctl);
// 0 or a negative errno; never raises.
int zv_vfs_blockdev_read(zv_vfs_blockdev_t* self, size_t block, size_t count, uint8_t* buf);
int zv_vfs_blockdev_write(zv_vfs_blockdev_t* self, size_t block, size_t count, const uint8_t* buf);
// The answer (an int, or None); may raise for Python devices.
zv_obj_t zv_vfs_blockdev_ioctl(zv_vfs_blockdev_t* self, uint32_t cmd, uint32_t arg);
