// The storage module: mounting volumes in the tree, who may write them, re-creating
// the internal drive, and the FAT volume type.
#include "py/argcheck.h"
#include "py/objfun.h"
#include "py/runtime.h"
#include "extmod/vfs.h"
#include "extmod/vfs_fat.h"
#include "supervisor/port.h"
#include "supervisor/shared/filesystem.h"
#include "shared-bindings/storage/__init__.h"

#include <zephyr/kernel.h>
#include <zephyr/sys/errno_values.h>

#include <cstring>

extern const zv_obj_module_t zv_module_storage;

void (*storage_usb_disconnect_hook)(void) = nullptr;

[[noreturn]] void common_hal_storage_erase_filesystem(void) {
  // The host must let go of the drive before its contents vanish under it.
  if (storage_usb_disconnect_hook != nullptr) storage_usb_disconnect_hook();
  k_msleep(1000);
  filesystem_init(false, true);
  // The next start is a normal one anyway on this board (nothing survives a reset), so
  // the reset is all that remains; the flush puts the new volume on flash first.
  filesystem_flush();
  reset_cpu();
}

namespace {

zv_obj_t storage_mount(size_t n_args, const zv_obj_t* args, zv_map_t* kw_args) {
  static const zv_arg_t allowed[] = {
      {ZV_QSTR_filesystem, ZV_ARG_OBJ | ZV_ARG_REQUIRED, {.u_obj = ZV_OBJ_NULL}},
      {ZV_QSTR_mount_path, ZV_ARG_OBJ | ZV_ARG_REQUIRED, {.u_obj = ZV_OBJ_NULL}},
      {ZV_QSTR_readonly, ZV_ARG_BOOL | ZV_ARG_KW_ONLY, {.u_bool = false}},
  };
  zv_arg_val_t vals[3];
  zv_arg_parse_all(n_args, args, kw_args, 3, allowed, vals);
  zv_obj_t fs = vals[0].u_obj;
  zv_arg_validate_type(fs, &zv_type_vfs_fat, ZV_QSTR_filesystem);
  common_hal_storage_mount(fs, zv_obj_str_get_str(vals[1].u_obj), vals[2].u_bool);
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_KW(storage_mount_obj, 2, storage_mount);

zv_obj_t storage_umount(zv_obj_t mnt) {
  zv_vfs_umount(mnt);
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(storage_umount_obj, storage_umount);

zv_obj_t storage_getmount(zv_obj_t path) { return common_hal_storage_getmount(zv_obj_str_get_str(path)); }
ZV_DEFINE_CONST_FUN_OBJ_1(storage_getmount_obj, storage_getmount);

// Who may write a mounted volume: Python (readonly=False) or the USB host (True), or
// both when the concurrent-write protection is turned off.
void common_hal_storage_remount(const char* mount_path, bool readonly, bool disable_concurrent_write_protection) {
  const char* abs = common_hal_os_path_abspath(mount_path);
  const char* inner = nullptr;
  fs_user_mount_t* vfs = filesystem_for_path(abs, &inner);
  // Only a mount point: "/" itself, or exactly where a volume other than "/" is mounted.
  const char* in = nullptr;
  zv_vfs_mount_t* m = zv_vfs_lookup_path(abs, &in);
  bool at_mount_point = std::strcmp(abs, "/") == 0 ||
                        (m != ZV_VFS_AT_ROOT && m != ZV_VFS_NO_MOUNT && m->len != 1 && std::strcmp(in, "/") == 0);
  if (vfs == nullptr || !at_mount_point) zv_raise_OSError(Z_EINVAL);
  filesystem_set_writable_by_usb(vfs, readonly);
  filesystem_set_concurrent_write_protection(vfs, !disable_concurrent_write_protection);
  vfs->blockdev.flags &= uint16_t(~ZV_BLOCKDEV_FLAG_LOCKED);
}

zv_obj_t storage_remount(size_t n_args, const zv_obj_t* args, zv_map_t* kw_args) {
  static const zv_arg_t allowed[] = {
      {ZV_QSTR_mount_path, ZV_ARG_OBJ | ZV_ARG_REQUIRED, {.u_obj = ZV_OBJ_NULL}},
      {ZV_QSTR_readonly, ZV_ARG_BOOL, {.u_bool = false}},
      {ZV_QSTR_disable_concurrent_write_protection, ZV_ARG_BOOL | ZV_ARG_KW_ONLY, {.u_bool = false}},
  };
  zv_arg_val_t vals[3];
  zv_arg_parse_all(n_args, args, kw_args, 3, allowed, vals);
  common_hal_storage_remount(zv_obj_str_get_str(vals[0].u_obj), vals[1].u_bool, vals[2].u_bool);
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_KW(storage_remount_obj, 1, storage_remount);

zv_obj_t storage_erase_filesystem(size_t n_args, const zv_obj_t* args, zv_map_t* kw_args) {
  static const zv_arg_t allowed[] = {
      {ZV_QSTR_extended, ZV_ARG_OBJ | ZV_ARG_KW_ONLY, {.u_obj = zv_const_none}},
  };
  zv_arg_val_t vals[1];
  zv_arg_parse_all(n_args, args, kw_args, 1, allowed, vals);
  if (zv_obj_is_true(vals[0].u_obj)) {
    zv_raise_msg_varg(&zv_type_NotImplementedError, ZV_ERROR_TEXT("%q=%q is not supported"), ZV_QSTR_extended,
        ZV_QSTR_True);
  }
  common_hal_storage_erase_filesystem();
}
ZV_DEFINE_CONST_FUN_OBJ_KW(storage_erase_filesystem_obj, 0, storage_erase_filesystem);

// This board's drive cannot be switched on or off while running.
zv_obj_t storage_usb_drive_fixed() { zv_raise_RuntimeError(ZV_ERROR_TEXT("Cannot change USB drive now")); }
ZV_DEFINE_CONST_FUN_OBJ_0(storage_disable_usb_drive_obj, storage_usb_drive_fixed);
ZV_DEFINE_CONST_FUN_OBJ_0(storage_enable_usb_drive_obj, storage_usb_drive_fixed);

const zv_rom_map_elem_t storage_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_storage)},
    {ZV_ROM_QSTR(ZV_QSTR_mount), ZV_ROM_PTR(&storage_mount_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_umount), ZV_ROM_PTR(&storage_umount_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_remount), ZV_ROM_PTR(&storage_remount_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_getmount), ZV_ROM_PTR(&storage_getmount_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_erase_filesystem), ZV_ROM_PTR(&storage_erase_filesystem_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_disable_usb_drive), ZV_ROM_PTR(&storage_disable_usb_drive_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_enable_usb_drive), ZV_ROM_PTR(&storage_enable_usb_drive_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_VfsFat), ZV_ROM_PTR(&zv_type_vfs_fat)},
};
ZV_DEFINE_CONST_DICT(storage_module_dict, storage_module_table);

}  // namespace

const zv_obj_module_t zv_module_storage = {{&zv_type_module}, const_cast<zv_obj_dict_t*>(&storage_module_dict)};
