// The block-device adapter: a volume's storage as a Python object with readblocks /
// writeblocks / ioctl (or count / sync), or as native functions.
#include <zephyr/sys/errno_values.h>

#include "extmod/vfs.h"
#include "py/nlr.h"
#include "py/objarray.h"
#include "py/runtime.h"

namespace {

int result_to_errno(zv_obj_t ret) {
  if (ret == zv_const_none || ret == zv_const_true) return 0;
  if (ret == zv_const_false) return -Z_EIO;
  zv_int_t v;
  if (!zv_obj_get_int_maybe(ret, &v)) return -Z_EINVAL;
  if (v > 0) return -Z_EINVAL;
  return int(v);
}

// Calls meth(block, view) with a view of buf that dies with the call, so a device that
// keeps it cannot reach the caller's buffer later. An exception from the device is a
// failed transfer: it must not jump through the file-system engine's frames.
int transfer(zv_obj_t* meth, size_t block, uint8_t* buf, size_t len, bool writable) {
  zv_obj_t view = zv_obj_memoryview_new_fixed(buf, len, writable);
  int result;
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    meth[2] = zv_obj_new_int_from_uint(zv_uint_t(block));
    meth[3] = view;
    result = result_to_errno(zv_call_method_n_kw(2, 0, meth));
    nlr_pop();
  } else {
    result = -Z_EIO;
  }
  zv_obj_memoryview_release(view);
  meth[2] = ZV_OBJ_NULL;
  meth[3] = ZV_OBJ_NULL;
  return result;
}

// A method set to None (a subclass hiding its base's) counts as absent.
void load_optional(zv_obj_t device, qstr name, zv_obj_t* dest) {
  zv_load_method_maybe(device, name, dest);
  if (dest[0] == zv_const_none) {
    dest[0] = ZV_OBJ_NULL;
    dest[1] = ZV_OBJ_NULL;
  }
}

}  // namespace

void zv_vfs_blockdev_init(zv_vfs_blockdev_t* self, zv_obj_t device) {
  zv_load_method(device, ZV_QSTR_readblocks, self->readblocks);
  load_optional(device, ZV_QSTR_writeblocks, self->writeblocks);
  load_optional(device, ZV_QSTR_ioctl, self->u.ioctl);
  if (self->u.ioctl[0] != ZV_OBJ_NULL) {
    self->flags |= ZV_BLOCKDEV_FLAG_HAVE_IOCTL;
  } else {
    load_optional(device, ZV_QSTR_sync, self->u.old.sync);
    zv_load_method(device, ZV_QSTR_count, self->u.old.count);
  }
}

void zv_vfs_blockdev_init_native(zv_vfs_blockdev_t* self, void* dev, zv_vfs_native_read_t read,
    zv_vfs_native_write_t write, zv_vfs_native_ioctl_t ioctl) {
  self->flags |= ZV_BLOCKDEV_FLAG_NATIVE | ZV_BLOCKDEV_FLAG_HAVE_IOCTL;
  self->readblocks[0] = zv_const_none;
  self->readblocks[1] = zv_obj_from_ptr(dev);
  self->readblocks[2] = reinterpret_cast<zv_obj_t>(read);
  self->writeblocks[0] = write != nullptr ? zv_const_none : ZV_OBJ_NULL;
  self->writeblocks[1] = zv_obj_from_ptr(dev);
  self->writeblocks[2] = reinterpret_cast<zv_obj_t>(write);
  self->u.ioctl[0] = zv_const_none;
  self->u.ioctl[1] = zv_obj_from_ptr(dev);
  self->u.ioctl[2] = reinterpret_cast<zv_obj_t>(ioctl);
}

int zv_vfs_blockdev_read(zv_vfs_blockdev_t* self, size_t block, size_t count, uint8_t* buf) {
  if ((self->flags & ZV_BLOCKDEV_FLAG_NATIVE) != 0) {
    auto f = reinterpret_cast<zv_vfs_native_read_t>(self->readblocks[2]);
    return f(self->readblocks[1], buf, uint32_t(block), uint32_t(count)) == 0 ? 0 : -Z_EIO;
  }
  return transfer(self->readblocks, block, buf, count * self->block_size, true);
}

int zv_vfs_blockdev_write(zv_vfs_blockdev_t* self, size_t block, size_t count, const uint8_t* buf) {
  if (self->writeblocks[0] == ZV_OBJ_NULL) return -Z_EROFS;
  if ((self->flags & ZV_BLOCKDEV_FLAG_NATIVE) != 0) {
    auto f = reinterpret_cast<zv_vfs_native_write_t>(self->writeblocks[2]);
    return f(self->writeblocks[1], buf, uint32_t(block), uint32_t(count)) == 0 ? 0 : -Z_EIO;
  }
  // The device only reads the view: it is handed out read-only.
  return transfer(self->writeblocks, block, const_cast<uint8_t*>(buf), count * self->block_size, false);
}

zv_obj_t zv_vfs_blockdev_ioctl(zv_vfs_blockdev_t* self, uint32_t cmd, uint32_t arg) {
  if ((self->flags & ZV_BLOCKDEV_FLAG_HAVE_IOCTL) != 0) {
    if ((self->flags & ZV_BLOCKDEV_FLAG_NATIVE) != 0) {
      auto f = reinterpret_cast<zv_vfs_native_ioctl_t>(self->u.ioctl[2]);
      int32_t value = 0;
      if (f(self->u.ioctl[1], cmd, arg, &value)) return zv_obj_new_int(value);
      return zv_const_none;
    }
    self->u.ioctl[2] = zv_obj_new_int_from_uint(cmd);
    self->u.ioctl[3] = zv_obj_new_int_from_uint(arg);
    zv_obj_t ret = zv_call_method_n_kw(2, 0, self->u.ioctl);
    self->u.ioctl[2] = ZV_OBJ_NULL;
    self->u.ioctl[3] = ZV_OBJ_NULL;
    return ret;
  }
  switch (cmd) {
    case ZV_BLOCKDEV_IOCTL_SYNC:
      if (self->u.old.sync[0] != ZV_OBJ_NULL) zv_call_method_n_kw(0, 0, self->u.old.sync);
      return zv_const_none;
    case ZV_BLOCKDEV_IOCTL_BLOCK_COUNT:
      return zv_call_method_n_kw(0, 0, self->u.old.count);
    default:
      return zv_const_none;
  }
}
