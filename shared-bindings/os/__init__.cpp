// The os module: file and directory operations over the tree of mounted volumes,
// values from the settings file, random bytes and the board's identification.
#include <zephyr/random/random.h>

#include <cstring>

#include "extmod/vfs.h"
#include "extmod/vfs_fat.h"
#include "lib/fat/fat_engine.h"
#include "py/argcheck.h"
#include "py/objfun.h"
#include "py/objlist.h"
#include "py/objstr.h"
#include "py/objtuple.h"
#include "py/runtime.h"
#include "py/vstr.h"
#include "supervisor/shared/background_callback.h"
#include "supervisor/shared/settings.h"

// Turns Python calls into calls on the mounted-volume layer, the settings reader and the system's
// random source, and hands results back as Python objects. Each function is wrapped in a constant
// function object, and the table near the end binds those objects to the names a script uses. A
// settings lookup that fails is answered with the caller's default, while a failed request for
// random bytes raises. Nothing here changes at run time: the current directory and the mounts are
// kept behind the calls.
extern const zv_obj_module_t zv_module_os;

namespace {

// --- uname: one read-only named tuple ----------------------------------------------

#define OS_STR(name, text) \
  const zv_obj_str_t name = {{&zv_type_str}, 0, sizeof(text) - 1, reinterpret_cast<const byte*>(text)}
// The stored length leaves out the terminating NUL: "nrf5340" takes 8 bytes as a literal and gets
// length 7.
OS_STR(os_uname_sysname, "nrf5340");
OS_STR(os_uname_release, "10.3.0");
OS_STR(os_uname_version, "10.3.0-alpha.2 on 2026-05-15");
OS_STR(os_uname_machine, "nRF5340 DK with nrf5340");
#undef OS_STR

// Position i names items[i] of the tuple, so this order and that of the items in os_uname_info
// must change together.
const qstr os_uname_fields[5] = {ZV_QSTR_sysname, ZV_QSTR_nodename, ZV_QSTR_release, ZV_QSTR_version,
                                 ZV_QSTR_machine};

// The attribute-tuple layout: the items, then the address of the field names.
struct os_uname_tuple_t {
  zv_obj_base_t base;
  size_t len;
  zv_obj_t items[5];
  // Lies directly behind the five items, in the place a sixth item would have.
  const qstr* fields;
};
// The object is handed out as an ordinary tuple, so its items must start where zv_obj_tuple_t has
// them. The next check makes the names pointer exactly one item wide, so that it fills slot 5.
static_assert(offsetof(os_uname_tuple_t, items) == offsetof(zv_obj_tuple_t, items));
static_assert(sizeof(const qstr*) == sizeof(zv_obj_t));

// The system name serves for both sysname and nodename. The casts only fit constant strings into
// the item type; the strings must still not be written.
const os_uname_tuple_t os_uname_info = {
    {&zv_type_attrtuple},
    5,
    {const_cast<zv_obj_str_t*>(&os_uname_sysname), const_cast<zv_obj_str_t*>(&os_uname_sysname),
     const_cast<zv_obj_str_t*>(&os_uname_release), const_cast<zv_obj_str_t*>(&os_uname_version),
     const_cast<zv_obj_str_t*>(&os_uname_machine)},
    os_uname_fields,
};

// Every call gives the same constant object, so nothing is allocated.
zv_obj_t os_uname() { return zv_obj_from_ptr(const_cast<os_uname_tuple_t*>(&os_uname_info)); }
ZV_DEFINE_CONST_FUN_OBJ_0(os_uname_obj, os_uname);

// --- the current directory ---------------------------------------------------------

zv_obj_t os_chdir(zv_obj_t path) {
  common_hal_os_chdir(zv_obj_str_get_str(path));
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(os_chdir_obj, os_chdir);

zv_obj_t os_getcwd() { return common_hal_os_getcwd(); }
ZV_DEFINE_CONST_FUN_OBJ_0(os_getcwd_obj, os_getcwd);

// --- settings --------------------------------------------------------------------------

zv_obj_t os_getenv(size_t n_args, const zv_obj_t* args, zv_map_t* kw_args) {
  static const zv_arg_t allowed[] = {
      {ZV_QSTR_key, ZV_ARG_OBJ | ZV_ARG_REQUIRED, {.u_obj = ZV_OBJ_NULL}},
      {ZV_QSTR_default, ZV_ARG_OBJ, {.u_obj = zv_const_none}},
  };
  zv_arg_val_t vals[2];
  zv_arg_parse_all(n_args, args, kw_args, 2, allowed, vals);
  // The C string and the true length are both fetched so that they can be compared: a key of "AB",
  // NUL, "C" has key_len 4 but strlen 2, and gets the default before the settings are read.
  size_t key_len;
  const char* key = zv_obj_str_get_str(vals[0].u_obj);
  zv_obj_str_get_data(vals[0].u_obj, &key_len);
  // A key holding a NUL can name no line of the file; cut at the NUL it would match
  // a shorter key instead.
  if (std::strlen(key) != key_len) return vals[1].u_obj;
  vstr_t vstr;
  // 64 bytes is only the starting capacity; the buffer can grow for a longer value.
  vstr_init(&vstr, 64);
  // The error codes are not told apart: whatever stopped the lookup, the caller gets the default.
  settings_err_t r = settings_get_raw_vstr(key, &vstr);
  // Not text (bytes that are no UTF-8) is a malformed setting like any other.
  if (r != SETTINGS_OK || !utf8_check(reinterpret_cast<const byte*>(vstr.buf), vstr.len)) {
    // The buffer is released here because no string will be made from it. On success it goes to
    // the string constructor instead and is not cleared in this function.
    vstr_clear(&vstr);
    return vals[1].u_obj;
  }
  return zv_obj_new_str_from_vstr(&vstr);
}
// The minimum of 0 positional arguments lets the key be given by keyword; the required flag in the
// argument table still insists on it.
ZV_DEFINE_CONST_FUN_OBJ_KW(os_getenv_obj, 0, os_getenv);

// --- files and directories ---------------------------------------------------------------

zv_obj_t os_listdir(size_t n_args, const zv_obj_t* args) {
  zv_obj_t path = n_args == 0 ? common_hal_os_getcwd() : args[0];
  // Both cases go through the same iterator, so a call without an argument lists the current
  // directory just as if its path had been passed.
  zv_obj_t it = zv_vfs_ilistdir(path);
  zv_obj_t list = zv_obj_new_list(0, nullptr);
  // An error raised while iterating passes straight to the caller, and the names gathered so far
  // are lost with the list.
  for (zv_obj_t e; (e = zv_iternext_allow_raise(it)) != ZV_OBJ_STOP_ITERATION;) {
    zv_obj_t* items;
    size_t len;
    // An entry is a sequence with the name first; only that item is kept, so the result is a flat
    // list of names.
    zv_obj_get_array(e, &len, &items);
    zv_obj_list_append(list, items[0]);
    // A long directory must not starve the background work.
    background_callback_run_all();
  }
  return list;
}
ZV_DEFINE_CONST_FUN_OBJ_VAR_BETWEEN(os_listdir_obj, 0, 1, os_listdir);

zv_obj_t os_mkdir(zv_obj_t path) {
  zv_vfs_mkdir(path);
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(os_mkdir_obj, os_mkdir);

// Bound twice in the module table, as remove and as unlink, so a change here affects both.
zv_obj_t os_remove(zv_obj_t path) {
  zv_vfs_remove(path);
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(os_remove_obj, os_remove);

zv_obj_t os_rename(zv_obj_t old_path, zv_obj_t new_path) {
  zv_vfs_rename(old_path, new_path);
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(os_rename_obj, os_rename);

zv_obj_t os_rmdir(zv_obj_t path) {
  zv_vfs_rmdir(path);
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_1(os_rmdir_obj, os_rmdir);

zv_obj_t os_stat(zv_obj_t path) { return zv_vfs_stat(path); }
ZV_DEFINE_CONST_FUN_OBJ_1(os_stat_obj, os_stat);

zv_obj_t os_statvfs(zv_obj_t path) { return zv_vfs_statvfs(path); }
ZV_DEFINE_CONST_FUN_OBJ_1(os_statvfs_obj, os_statvfs);

zv_obj_t os_utime(zv_obj_t path, zv_obj_t times) {
  zv_vfs_utime(path, times);
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_2(os_utime_obj, os_utime);

zv_obj_t os_sync() {
  // Walks the whole mount list, so one call covers each FAT volume and not just the current one.
  for (zv_vfs_mount_t* m = zv_vfs_mount_table(); m != nullptr; m = m->next) {
    // The cast below is valid only for the FAT volume type; a mount of another type has a
    // different record behind its object and is passed over.
    if (zv_obj_get_type(m->obj) != &zv_type_vfs_fat) continue;
    disk_ioctl(zv_obj_to_ptr<fs_user_mount_t>(m->obj), CTRL_SYNC, nullptr);
  }
  return zv_const_none;
}
ZV_DEFINE_CONST_FUN_OBJ_0(os_sync_obj, os_sync);

// --- random bytes ------------------------------------------------------------------------

zv_obj_t os_urandom(zv_obj_t size_in) {
  zv_int_t size = zv_obj_get_int(size_in);
  // Must come before the conversions to size_t, where -1 would turn into the largest possible
  // size. Zero is allowed and gives an empty bytes object.
  if (size < 0) zv_raise_ValueError(ZV_ERROR_TEXT("negative argument not allowed"));
  vstr_t vstr;
  // Sets the length as well as the capacity, so the bytes filled in below already count as
  // content.
  vstr_init_len(&vstr, size_t(size));
  std::memset(vstr.buf, 0, size_t(size));
  // Zero means the whole buffer was filled; any other answer is treated as having no random
  // source.
  if (sys_csrand_get(vstr.buf, size_t(size)) != 0) {
    // Released before the raise, since control does not come back here afterwards.
    vstr_clear(&vstr);
    zv_raise_NotImplementedError(ZV_ERROR_TEXT("No hardware random available"));
  }
  return zv_obj_new_bytes_from_vstr(&vstr);
}
ZV_DEFINE_CONST_FUN_OBJ_1(os_urandom_obj, os_urandom);

// A name is visible to scripts only if it has a row here. The sep row holds a string constant
// rather than a function.
const zv_rom_map_elem_t os_module_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR___name__), ZV_ROM_QSTR(ZV_QSTR_os)},
    {ZV_ROM_QSTR(ZV_QSTR_uname), ZV_ROM_PTR(&os_uname_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_chdir), ZV_ROM_PTR(&os_chdir_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_getcwd), ZV_ROM_PTR(&os_getcwd_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_getenv), ZV_ROM_PTR(&os_getenv_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_listdir), ZV_ROM_PTR(&os_listdir_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_mkdir), ZV_ROM_PTR(&os_mkdir_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_remove), ZV_ROM_PTR(&os_remove_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_rename), ZV_ROM_PTR(&os_rename_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_rmdir), ZV_ROM_PTR(&os_rmdir_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_stat), ZV_ROM_PTR(&os_stat_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_statvfs), ZV_ROM_PTR(&os_statvfs_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_unlink), ZV_ROM_PTR(&os_remove_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_utime), ZV_ROM_PTR(&os_utime_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_sync), ZV_ROM_PTR(&os_sync_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_urandom), ZV_ROM_PTR(&os_urandom_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_sep), ZV_ROM_QSTR(ZV_QSTR__slash_)},
};
ZV_DEFINE_CONST_DICT(os_module_dict, os_module_table);

}  // namespace

// In C++ a namespace-scope constant is private to its source file by default; the extern
// declaration at the top is what lets other code link to this one.
const zv_obj_module_t zv_module_os = {{&zv_type_module}, const_cast<zv_obj_dict_t*>(&os_module_dict)};
